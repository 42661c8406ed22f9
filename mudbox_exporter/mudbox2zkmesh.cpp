// The exporter class, its registration with the host and the export driver.
#include "mudbox_exporter/mudbox2zkmesh.h"

#include <QByteArray>

#include <string>
#include <utility>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/files/files.h"
#include "meshfile/cutting/voxelizer.h"
#include "mudbox_exporter/file_name_bytes.h"
#include "mudbox_exporter/intefaceWidget.h"
#include "mudbox_exporter/mudbox_mesh_interface.h"
#include "mudbox_exporter/mudbox_progress.h"
#include "platform/mudbox/error.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene.h"

namespace {

// What a failed per-object export says of the files it replaced before the
// failure (in the order of the objects): nothing when none was.
QString replacedBeforeFailure(const std::vector<std::string>& replaced)
{
    if (replaced.empty()) return QString();
    auto quoted = [](const std::string& path) { return QStringLiteral("\"") + QString::fromUtf8(path.c_str()) + QStringLiteral("\""); };
    const QString count = QString::number(qulonglong(replaced.size()));
    if (replaced.size() == 1)
        return QStringLiteral("; 1 file was replaced before the failure: ") + quoted(replaced[0]);
    return QStringLiteral("; ") + count + QStringLiteral(" files were replaced before the failure: ") +
           quoted(replaced.front()) + (replaced.size() == 2 ? QStringLiteral(" and ") : QStringLiteral(" to ")) +
           quoted(replaced.back()) + QStringLiteral(" (in the order of the objects)");
}

const char kSourceName[] = "mudbox2zkmesh.cpp";
const char kIndexErrorText[] = "Internal error, index of mesh out of range for exporter";
// The source line that the error for a bad mesh index reports, whatever the
// layout of this file.
const int kSetMeshErrorLine = 129;

// Throws a new host error (code 4) raised in this file by `function`.
[[noreturn]] void throwHostError(const char* function, int line, const QString& text)
{
    throw (new mudbox::Error(QString(), 4, function, kSourceName, line))->Format(text);
}

// The class record lives from load to unload: made on first use (at the
// latest by the static initialiser below) and destroyed when the library is
// unloaded, which takes it out of the host's registry.
const mudbox::ClassDesc* registerZKMESHExporter()
{
    static const mudbox::ClassDesc desc(mudbox::Exporter::StaticClass(), mudbox::Exporter::StaticClass(),
                                        QStringLiteral("ZKMESHExporter"), QStringLiteral("ZKMESH Exporter"),
                                        createZKMESHExporter, 0, 0);
    return &desc;
}

const mudbox::ClassDesc* const zkmeshExporterClass = registerZKMESHExporter();

// Keeps the host's progress group open for a scope, also when a host call
// throws.
class ProgressGroup {
public:
    ProgressGroup(mudbox::Interface* host, float steps) : host_(host)
    {
        host_->ProgressStartGroup(QString(), steps, 0);
    }
    ~ProgressGroup() { end(); }
    ProgressGroup(const ProgressGroup&) = delete;
    ProgressGroup& operator=(const ProgressGroup&) = delete;
    void end()
    {
        if (host_) host_->ProgressEnd();
        host_ = nullptr;
    }

private:
    mudbox::Interface* host_;
};

}  // namespace

const mudbox::ClassDesc* ZKMESHExporter::StaticClass()
{
    return registerZKMESHExporter();
}

const mudbox::ClassDesc* ZKMESHExporter::ClassDescriptor() const
{
    return zkmeshExporterClass;
}

ZKMESHExporter::ZKMESHExporter() : progress(new MudboxProgress()) {}

ZKMESHExporter::~ZKMESHExporter()
{
    delete progress;
    meshes.freeMem();
    allMeshes.freeMem();
}

QString ZKMESHExporter::Extension() const
{
    return QStringLiteral("zkmesh");
}

QString ZKMESHExporter::Description() const
{
    return QStringLiteral("Zelk mesh");
}

QVector<mudbox::FileExtension> ZKMESHExporter::SupportedExtensions() const
{
    QVector<mudbox::FileExtension> list;
    list.append(mudbox::FileExtension(QStringLiteral("zkmesh"), QStringLiteral("Zelk mesh"),
                                      mudbox::Image::Format(8)));
    return list;
}

void ZKMESHExporter::SetMeshCount(int count)
{
    if (count < 0) throwHostError("ZKMESHExporter::SetMeshCount", __LINE__, kIndexErrorText);
    if (count > meshes.capacity) meshes.setCount(count, true);
    meshes.count = count;
    // Entries that the host never sets stay null and are skipped.
    for (int i = 0; i < count; ++i) meshes[i] = nullptr;
}

void ZKMESHExporter::SetMesh(int index, mudbox::Mesh* mesh)
{
    if (meshes.count < 0 || index < 0 || index >= meshes.count)
        throwHostError("ZKMESHExporter::SetMesh", kSetMeshErrorLine, kIndexErrorText);
    meshes[index] = mesh;
}

void ZKMESHExporter::SelectTopLevels()
{
    for (int i = 0; i < meshes.count; ++i) {
        mudbox::Geometry* g = meshes[i] ? meshes[i]->GetGeometry() : nullptr;
        if (!g) continue;
        mudbox::SubdivisionLevel* start = g->ActiveLevel();
        if (!start) start = g->HighestLevel();
        if (!start) continue;
        mudbox::SubdivisionLevel* s = start;
        while (mudbox::SubdivisionLevel* t = s->NextLowerLevel()) {
            s->Synchronize(true);
            s = t;
        }
        s = start;
        while (mudbox::SubdivisionLevel* t = s->NextHigherLevel()) {
            s->Synchronize(false);
            s = t;
        }
        meshes[i] = s;
    }
}

mudbox::Node* createZKMESHExporter(unsigned count)
{
    if (count < 2) {
        auto* e = new ZKMESHExporter;
        e->Initialize();
        return e;
    }
    // An array: the host that asks for one deletes it as an array.
    auto* array = new ZKMESHExporter[count];
    for (unsigned i = 0; i < count; ++i) array[i].Initialize();
    return array;
}

void readDialogOptions(ZKMESHExporter* e, SimpleDialog* d, SubdivideParams& params)
{
    e->pointSize = float(d->pointSizeSpin->value());
    switch (d->previewTypeCombo->currentIndex()) {
    case 0:
        e->useLowerLevelPreview = true;
        e->previewLevelIndex = d->levelIndexSpin->value();
        break;
    case 1: e->previewType = 1; e->useLowerLevelPreview = false; break;
    case 2: e->previewType = 3; e->useLowerLevelPreview = false; break;
    case 3: e->previewType = 0; e->useLowerLevelPreview = false; break;
    default: break;
    }
    e->previewFaces = d->previewFacesSpin->value();
    e->separateFiles = d->separateFilesRadio->isChecked();
    e->exportPointClouds = d->pointCloudsCheck->isChecked();
    e->warnExisting = d->warnExistingCheck->isChecked();
    e->exportColorSets = d->colorSetsCheck->isChecked();
    e->exportLodSet = d->lodSetCheck->isChecked();
    params.maxFacesPerVoxel = d->oneVoxelPerMeshCheck->isChecked() ? 2147483647 : d->voxelFacesSpin->value();
}

void ZKMESHExporter::Export(const QString& fileName)
{
    SubdivideParams params{1, 20000, 64000, 64000, 0, 0};
    SimpleDialog dialog(nullptr);
    if (dialog.exec() == 0) return;
    readDialogOptions(this, &dialog, params);

    // Entries never set, and meshes outside any geometry, are not exported.
    int kept = 0;
    for (int i = 0; i < meshes.count; ++i)
        if (meshes[i] && meshes[i]->GetGeometry()) meshes[kept++] = meshes[i];
    meshes.count = kept;
    SelectTopLevels();

    mudbox::Interface* host = mudbox::Kernel::Instance()->Interface();
    // The writer reports three steps for each object (reading, cutting,
    // saving) and one for the preview of each file it writes.
    const int files = separateFiles ? meshes.count : 1;
    ProgressGroup group(host, float(3 * meshes.count + files));
    // The name's own bytes, also where they are not UTF-8.
    const QByteArray chosen = fileNameBytes(fileName);

    // A failed file ends the progress group, then reaches the host, with
    // the files the export replaced before the failure (per-object files).
    auto fail = [&](const ErrorChain& result, const ErrorChain& also = ErrorChain(),
                    const std::vector<std::string>& replaced = std::vector<std::string>()) {
        const CharString text = errorChainToString(result);
        QString message = QString::fromUtf8(text.cStr() ? text.cStr() : "Export failed");
        if (also) message += QStringLiteral("; ") + QString::fromUtf8(errorChainToString(also).cStr());
        message += replacedBeforeFailure(replaced);
        group.end();
        throwHostError("ZKMESHExporter::Export", __LINE__, message);
    };

    if (!separateFiles) {
        MudboxMeshInterface adapter(this, previewType, previewFaces, true, useLowerLevelPreview,
                                    previewLevelIndex, exportColorSets, exportLodSet);
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &adapter, chosen.constData(), &params, progress, 0,
                                     exportPointClouds ? 1 : 0, pointSize);
        if (result) fail(result);
        return;
    }

    const int n = meshes.count;
    // Every object gets a file of its own, also when two objects' names
    // are the same once made safe; so the question below is only ever
    // about a file that was there before the export.
    std::vector<QByteArray> objectNames;
    objectNames.reserve(size_t(n));
    for (int i = 0; i < n; ++i) objectNames.push_back(meshes[i]->GetGeometry()->DisplayName().toUtf8());
    const std::vector<QByteArray> names = objectFileNames(chosen, objectNames);
    std::swap(meshes, allMeshes);
    if (meshes.capacity < 1) meshes.setCount(1, true);
    meshes.count = 1;
    // The files share the writer's threads and are made durable together
    // once all are written; each still replaces its old file in one step.
    ZkUtils::VoxelFileBatch batch;
    for (int i = 0; i < n; ++i) {
        meshes[0] = allMeshes[i];
        MudboxMeshInterface adapter(this, previewType, previewFaces, false, useLowerLevelPreview,
                                    previewLevelIndex, exportColorSets, exportLodSet);
        const QByteArray& name = names[size_t(i)];
        // Found by its name alone: nothing opens it (a pipe nobody writes
        // to would hold the export up; the writer refuses anything but a
        // file).
        if (warnExisting && fileExists(name.constData())) {
            // The question shows Latin-1 text; the name's UTF-8 bytes
            // are converted so that it reads as the user typed it.
            const QByteArray shown = QString::fromUtf8(name).toLatin1();
            OverwriteQuestion question(shown.constData(), nullptr);
            if (question.exec() == 0) continue;
        }
        ErrorChain result;
        try {
            batch.write(result, &adapter, name.constData(), &params, progress, 0, exportPointClouds ? 1 : 0,
                        pointSize);
        } catch (...) {
            // Memory ran out: the objects written before still replace
            // their files, as for a write that fails, and the message names
            // them; this one's file stays as it was (the writer removed its
            // temporary file).
            ErrorChain committed;
            std::vector<std::string> replaced;
            // A commit that runs out of memory too removes what it did not
            // rename, and its exception goes on in place of this one.
            batch.commit(committed, &replaced);
            if (replaced.empty()) throw;
            ErrorChain why;
            makeError(why, nullptr, -1, "%s", ZkUtils::exceptionText(std::current_exception()).c_str());
            fail(why, committed, replaced);
        }
        if (result) {
            // The objects written before it replace their files, as each
            // would have at once; its own file stays as it was.
            ErrorChain committed;
            std::vector<std::string> replaced;
            batch.commit(committed, &replaced);
            fail(result, committed, replaced);
        }
        // A cancel in the progress display ends the export here.
        if (progress->isAborted()) break;
    }
    ErrorChain result;
    std::vector<std::string> replaced;
    if (batch.commit(result, &replaced)) fail(result, ErrorChain(), replaced);
}
