// The export options dialog, the overwrite question and the preview-type
// combo box that shows and hides the fields of the chosen preview.
//
// Every widget is made with its dialog as parent (so none ever shows as a
// window of its own) and carries its field name as object name, so a host or
// a test finds it with findChild. The exporter reads the fields after exec()
// returned 1.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

/// Preview-type combo box: after every change of the current item it emits
/// toggleDependancy(true) for item 0 ("Use Mesh Lower LOD"), else false.
class MyComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit MyComboBox(QWidget* parent = nullptr);

signals:
    void toggleDependancy(bool lowerLevelChosen);

public slots:
    /// Makes `index` current, then emits toggleDependancy(index == 0).
    void setCurrentIndex(int index);
};

/// The export options. A new dialog starts from the defaults every time.
class SimpleDialog : public QDialog {
    Q_OBJECT
public:
    explicit SimpleDialog(QWidget* parent = nullptr);

    QRadioButton* separateFilesRadio;
    QRadioButton* singleFileRadio;
    QCheckBox* pointCloudsCheck;
    QLabel* pointSizeLabel;
    QDoubleSpinBox* pointSizeSpin;
    QLabel* levelIndexLabel;
    QSpinBox* levelIndexSpin;
    QLabel* previewFacesLabel;
    QSpinBox* previewFacesSpin;
    QCheckBox* warnExistingCheck;
    QLabel* previewTypeLabel;
    MyComboBox* previewTypeCombo;
    QLabel* voxelFacesLabel;
    QSpinBox* voxelFacesSpin;
    QCheckBox* oneVoxelPerMeshCheck;
    QCheckBox* colorSetsCheck;
    QCheckBox* lodSetCheck;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

/// Asks whether an existing file may be overwritten; exec() gives 1 for OK,
/// 0 for Cancel or a closed window.
class OverwriteQuestion : public QDialog {
    Q_OBJECT
public:
    /// `text` (the file name, Latin-1 bytes) is shown above the question.
    explicit OverwriteQuestion(const char* text, QWidget* parent = nullptr);

    QLabel* textLabel;
    QLabel* questionLabel;
    QPushButton* okButton;
    QPushButton* cancelButton;
};
