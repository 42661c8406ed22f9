// The "Zelk mesh" exporter of the sculpting host: registration of the class
// "ZKMESHExporter" (done by a static initialiser of the plug-in), the factory,
// and the export driver.
//
// Export asks for the options in SimpleDialog, replaces every mesh by its
// highest subdivision level, opens a host progress group of three steps per
// mesh and writes one file over all meshes (world space) or one file per
// object (object space, named after the object) through
// ZkUtils::subdivideMeshToFile with a MudboxMeshInterface over the meshes.
//
// Failures reach the host through its error channel: a bad mesh index or a
// negative mesh count throws a new mudbox::Error from SetMesh/SetMeshCount; a
// file that could not be written ends the progress group and throws a new
// mudbox::Error whose message is the error chain's text. Cancel in the dialog
// or in the progress display is not an error; a cancelled export of one file
// per object writes no further objects.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include "foundation/core/table.h"
#include "mudbox_exporter/object_file_name.h"
#include "platform/mudbox/exporter.h"

class MudboxProgress;
class SimpleDialog;
struct SubdivideParams;

namespace mudbox {
class Mesh;
}

class ZKMESHExporter : public mudbox::Exporter {
    MUDBOX_DECLARE_CLASS
public:
    ZKMESHExporter();
    ~ZKMESHExporter() override;

    QString Extension() const override;
    QString Description() const override;
    QVector<mudbox::FileExtension> SupportedExtensions() const override;
    void Export(const QString& fileName) override;
    void SetMeshCount(int count) override;
    void SetMesh(int index, mudbox::Mesh* mesh) override;

    // Replaces every entry of `meshes` by the mesh of its geometry's highest
    // subdivision level, walking the levels from the geometry's start level.
    void SelectTopLevels();

    Table<mudbox::Mesh*> meshes{100};     // borrowed; refilled before each export
    Table<mudbox::Mesh*> allMeshes{100};  // the full list during a per-object export
    MudboxProgress* progress = nullptr;   // owned
    float pointSize = 2.0f;
    bool separateFiles = false;
    bool exportColorSets = false;
    bool exportPointClouds = false;
    bool warnExisting = true;
    bool useLowerLevelPreview = false;
    bool exportLodSet = false;
    int previewLevelIndex = 0;
    int previewType = 0;
    int previewFaces = 10000;
};

// The factory given to the class descriptor: count < 2 makes one exporter,
// otherwise an array of count; Initialize runs on each; returns the first.
mudbox::Node* createZKMESHExporter(unsigned count);

// Copies the dialog's values into the exporter's options and the voxel face
// limit into the record.
void readDialogOptions(ZKMESHExporter* exporter, SimpleDialog* dialog, SubdivideParams& params);
