// Export options dialog, overwrite question and preview-type combo box.
#include "mudbox_exporter/intefaceWidget.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

// Makes a child widget of `parent` with its object name.
template <class W, class... Args>
W* child(QWidget* parent, const char* objectName, Args&&... args) {
    // The widget's own arguments come first and the parent last, as in QLabel(text, parent); with
    // no arguments this is W(parent). The parent owns the widget and deletes it along with itself.
    W* w = new W(std::forward<Args>(args)..., parent);
    w->setObjectName(QLatin1String(objectName));
    return w;
}

}  // namespace

// Every change of the current item, whether by the user or by addItem on an empty box, goes
// through setCurrentIndex below and so emits toggleDependancy.
MyComboBox::MyComboBox(QWidget* parent) : QComboBox(parent) {
    // The int overload: the text overload would hand the slot no index.
    connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MyComboBox::setCurrentIndex);
}

void MyComboBox::setCurrentIndex(int index) {
    // When called from the signal, the index is already current, so QComboBox does not signal
    // again and the connection does not loop.
    QComboBox::setCurrentIndex(index);
    // Index 0 gives true, and the dialog's connections then hide the preview-faces pair and show
    // the level-index pair; any other index, including -1 for an emptied box, gives the reverse.
    emit toggleDependancy(index == 0);
}

SimpleDialog::SimpleDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SimpleDialog"));
    setWindowTitle(tr("Zelk mesh export"));

    separateFilesRadio =
        child<QRadioButton>(this, "separateFilesRadio", tr("Export each selected object in a seperate file"));
    singleFileRadio =
        child<QRadioButton>(this, "singleFileRadio", tr("Export all selected objects in a single file"));
    pointCloudsCheck = child<QCheckBox>(this, "pointCloudsCheck", tr("Export point clouds"));
    pointSizeLabel = child<QLabel>(this, "pointSizeLabel", tr("Lowest level point size:"));
    pointSizeSpin = child<QDoubleSpinBox>(this, "pointSizeSpin");
    levelIndexLabel = child<QLabel>(this, "levelIndexLabel", tr("Preview level index:"));
    levelIndexSpin = child<QSpinBox>(this, "levelIndexSpin");
    previewFacesLabel = child<QLabel>(this, "previewFacesLabel", tr("Faces in preview:"));
    previewFacesSpin = child<QSpinBox>(this, "previewFacesSpin");
    warnExistingCheck = child<QCheckBox>(this, "warnExistingCheck", tr("Warn for existing files"));
    previewTypeLabel = child<QLabel>(this, "previewTypeLabel", tr("Preview type:"));
    previewTypeCombo = child<MyComboBox>(this, "previewTypeCombo");
    voxelFacesLabel = child<QLabel>(this, "voxelFacesLabel", tr("Faces in voxel:"));
    voxelFacesSpin = child<QSpinBox>(this, "voxelFacesSpin");
    oneVoxelPerMeshCheck = child<QCheckBox>(this, "oneVoxelPerMeshCheck", tr("One voxel per mesh"));
    colorSetsCheck = child<QCheckBox>(this, "colorSetsCheck", tr("Export color sets"));
    lodSetCheck = child<QCheckBox>(this, "lodSetCheck", tr("Export LOD set"));
    okButton = child<QPushButton>(this, "okButton", tr("OK"));
    cancelButton = child<QPushButton>(this, "cancelButton", tr("Cancel"));

    // Initial states.
    separateFilesRadio->setChecked(false);
    // The connections are made after these states, so each starting state is set by hand to agree
    // with its controller: with single file checked the warning is disabled, with point clouds off
    // the point size is disabled, and with one voxel per mesh off the voxel face count is enabled.
    singleFileRadio->setChecked(true);
    pointCloudsCheck->setChecked(false);
    pointSizeSpin->setRange(0.01, 10000.0);
    pointSizeSpin->setValue(2.0);
    pointSizeSpin->setEnabled(false);
    levelIndexSpin->setRange(0, 1000);
    levelIndexSpin->setValue(0);
    previewFacesSpin->setRange(0, 10000000);
    previewFacesSpin->setValue(10000);
    previewFacesLabel->setHidden(true);
    previewFacesSpin->setHidden(true);
    warnExistingCheck->setChecked(true);
    warnExistingCheck->setEnabled(false);
    // The upper bound is the largest int, the same value readDialogOptions uses for one voxel per
    // mesh; the lower bound asks for at least one face per voxel.
    voxelFacesSpin->setRange(1, 2147483647);
    voxelFacesSpin->setValue(20000);
    voxelFacesSpin->setEnabled(true);
    oneVoxelPerMeshCheck->setChecked(false);
    colorSetsCheck->setChecked(false);
    lodSetCheck->setChecked(false);

    // Dependent widgets.
    connect(separateFilesRadio, &QRadioButton::toggled, warnExistingCheck, &QWidget::setEnabled);
    connect(pointCloudsCheck, &QCheckBox::toggled, pointSizeSpin, &QWidget::setEnabled);
    connect(previewTypeCombo, &MyComboBox::toggleDependancy, previewFacesSpin, &QWidget::setHidden);
    connect(previewTypeCombo, &MyComboBox::toggleDependancy, previewFacesLabel, &QWidget::setHidden);
    connect(previewTypeCombo, &MyComboBox::toggleDependancy, levelIndexSpin, &QWidget::setVisible);
    connect(previewTypeCombo, &MyComboBox::toggleDependancy, levelIndexLabel, &QWidget::setVisible);
    // The per-voxel face count is greyed out while one voxel per mesh is checked, because
    // readDialogOptions then ignores it.
    connect(oneVoxelPerMeshCheck, &QCheckBox::toggled, voxelFacesSpin, &QWidget::setDisabled);
    // accept makes exec() return 1 and reject makes it return 0; Export tests this before reading
    // any field.
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // The first item becomes current and, through the connections above,
    // leaves the level-index pair shown and the faces pair hidden.
    previewTypeCombo->addItem(tr("Use Mesh Lower LOD"));
    // The item order is what readDialogOptions switches on: item 0 uses the lower level, 1 gives
    // previewType 1, 2 gives 3, and 3 gives 0.
    previewTypeCombo->addItem(tr("Vertex Clustering(fast)"));
    previewTypeCombo->addItem(tr("Refined Clustering(quality)"));
    previewTypeCombo->addItem(tr("Face Skipping(verry fast)"));

    // 1. File choice and the overwrite warning.
    auto* fileBox = new QVBoxLayout;
    // The casts give the braced list the single element type QWidget*, so it deduces as an
    // initializer_list.
    for (QWidget* w : {static_cast<QWidget*>(separateFilesRadio), static_cast<QWidget*>(singleFileRadio),
                       static_cast<QWidget*>(warnExistingCheck)}) {
        auto* row = new QHBoxLayout;
        row->addWidget(w);
        row->setAlignment(Qt::AlignLeft);
        fileBox->addLayout(row);
    }

    // 2. Point clouds and their point size.
    auto* pointBox = new QHBoxLayout;
    // The 30 pixels keep the point-cloud check apart from the size pair, and each side packs its
    // own widgets 5 pixels apart.
    pointBox->setSpacing(30);
    auto* pointLeft = new QHBoxLayout;
    pointLeft->setSpacing(5);
    pointLeft->setAlignment(Qt::AlignLeft);
    pointLeft->addWidget(pointCloudsCheck);
    auto* pointRight = new QHBoxLayout;
    pointRight->setSpacing(5);
    pointRight->setAlignment(Qt::AlignRight);
    pointRight->addWidget(pointSizeLabel);
    pointRight->addWidget(pointSizeSpin);
    pointBox->addLayout(pointLeft);
    pointBox->addLayout(pointRight);

    // 3. Preview and voxel options.
    auto* options = new QGridLayout;
    options->addWidget(previewTypeLabel, 0, 0, Qt::AlignRight);
    options->addWidget(previewTypeCombo, 0, 1, 1, 2, Qt::AlignLeft);
    // The faces pair and the level-index pair share row 1, columns 0 and 1; toggleDependancy keeps
    // exactly one pair visible, so they never overlap on screen.
    options->addWidget(previewFacesLabel, 1, 0, Qt::AlignRight);
    options->addWidget(levelIndexLabel, 1, 0, Qt::AlignRight);
    options->addWidget(previewFacesSpin, 1, 1, Qt::AlignLeft);
    options->addWidget(levelIndexSpin, 1, 1, Qt::AlignLeft);
    options->addWidget(colorSetsCheck, 1, 2, Qt::AlignLeft);
    options->addWidget(voxelFacesLabel, 2, 0, Qt::AlignRight);
    options->addWidget(voxelFacesSpin, 2, 1, Qt::AlignLeft);
    options->addWidget(oneVoxelPerMeshCheck, 2, 2, Qt::AlignLeft);
    options->addWidget(lodSetCheck, 3, 2, Qt::AlignLeft);

    // 4. Buttons.
    auto* buttons = new QHBoxLayout;
    buttons->setAlignment(Qt::AlignRight);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);

    // 5. The dialog: rows 1 to 4 of one column, row 0 left empty.
    auto* top = new QGridLayout(this);
    // SetFixedSize holds the dialog at the layout's size hint, so it grows or shrinks when a pair
    // is shown or hidden, and the user cannot resize it.
    top->setSizeConstraint(QLayout::SetFixedSize);
    top->setVerticalSpacing(20);
    top->addLayout(fileBox, 1, 0);
    top->addLayout(pointBox, 2, 0);
    top->addLayout(options, 3, 0);
    top->addLayout(buttons, 4, 0);
}

// A null text shows as an empty label.
OverwriteQuestion::OverwriteQuestion(const char* text, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("OverwriteQuestion"));
    setWindowTitle(tr("File exists!"));

    // The exporter hands the file name as Latin-1 bytes.
    textLabel = child<QLabel>(this, "textLabel", QString::fromLatin1(text ? text : ""));
    questionLabel = child<QLabel>(this, "questionLabel", tr("File exists. Overwrite?"));
    okButton = child<QPushButton>(this, "okButton", tr("OK"));
    cancelButton = child<QPushButton>(this, "cancelButton", tr("Cancel"));

    // When exec() gives 0 here, Export skips that object's file; otherwise it writes the file.
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Passing this installs the box as the dialog's layout; the button row, added last, sits under
    // the two labels.
    auto* box = new QVBoxLayout(this);
    box->addWidget(textLabel);
    box->addWidget(questionLabel);
    auto* buttons = new QHBoxLayout;
    buttons->setAlignment(Qt::AlignRight);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    box->addLayout(buttons);
}
