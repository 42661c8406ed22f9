// The stand-in host's parts, shared by the zkexport program and its tests:
// loading an exporter plug-in, importing OBJ meshes, the built-in demo scene,
// answering the exporter's dialogs from command-line options, and a summary
// of a written proxy-mesh file read straight from its bytes.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/os/output_files.h"
#include "platform/mudbox/scene_builder.h"

class QDialog;
class QObject;

namespace zkhost {

// --- Plug-in -----------------------------------------------------------------

// A plug-in library loaded with dlopen and unloaded with dlclose when the
// object goes.
class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // False with `error` set when the library cannot be loaded.
    bool load(const std::string& path, std::string& error);

private:
    void* handle_ = nullptr;
};

// --- Meshes ------------------------------------------------------------------

struct ImportedObject {
    QString name;
    mudbox::MeshData base;
    int sourceFaces = 0;     // faces as the file had them
    bool refined = false;    // made all quads by one split step
};

// Faces an import left out, by reason, with the line of the first of each,
// and the lines it did not read.
struct ImportStats {
    int shortFaces = 0;     // fewer than three corners
    int repeatedFaces = 0;  // a vertex used twice
    long firstShortFaceLine = 0, firstRepeatedFaceLine = 0;
    std::string notRead;    // ObjLines::notReadText()
    int dropped() const { return shortFaces + repeatedFaces; }
    // "3 faces dropped: 2 with fewer than three corners (the first on line
    // 4), 1 using a vertex twice (line 9)", or empty when none was.
    std::string text() const;
};

// The largest number of corners a face of an imported OBJ may have (the
// importer keeps a face's size in one byte).
constexpr int kMaxObjFaceCorners = 255;

// Reads every object (OBJ "o"/"g" shape) of a Wavefront OBJ file with faces.
// All-quad and all-triangle objects are taken as they are; any other object
// is made all quads by one split step (each n-sided face into n quads through
// its side midpoints and centre, positions and map coordinates split
// linearly). Faces with fewer than three corners or that use a vertex twice
// are left out and counted in `stats`, and so are the lines not read
// (statements the import does not take). Objects without map coordinates on
// every corner get none. Positions and map coordinates are the values of
// their words, correctly rounded. No material library is read. False with
// `error` set when the file cannot be read (the system's reason), is not a
// file, holds a line that ObjLines refuses (a value that is not wholly a
// number or not finite in single precision, a corner that is not whole
// indices or has an index outside its list, too few values, too many
// corners, a NUL byte: naming the line), when what the reader gave differs
// from the lines (compareWithReader: naming the first line that differs),
// or a face with a side that an earlier face of its object has in the same
// direction (the scene builder cannot make levels of it: naming both faces
// and their lines), or has no face left (saying why).
bool importObj(const std::string& path, std::vector<ImportedObject>& objects, std::string& error,
               ImportStats* stats = nullptr);

// One split step of a face list with `sides` vertices per face (3 to n);
// `sides` 0 means a list of mixed faces given by `faceSizes`.
mudbox::MeshData splitToQuads(const std::vector<mudbox::Vector>& positions, const std::vector<unsigned>& faceSizes,
                              const std::vector<unsigned>& faces, const std::vector<mudbox::TC>& tcs,
                              const std::vector<unsigned>& faceTCs);

// The built-in demo scene: several objects with quad and triangle base
// levels, a map layout with seams, painted layers and a chain of
// transformations. Every object gets `levels` levels (at least 1).
void buildDemoScene(mudbox::Scene& scene, unsigned levels);

// --- Dialog answers ----------------------------------------------------------

// What to set in the exporter's options dialog; unset fields keep the
// dialog's own values.
struct DialogOptions {
    std::optional<bool> separateFiles;
    std::optional<int> previewItem;  // 0 lower level, 1 clustering, 2 refined, 3 face skipping
    std::optional<int> previewLevel;
    std::optional<int> previewFaces;
    std::optional<int> voxelFaces;
    std::optional<bool> oneVoxelPerMesh;
    std::optional<bool> colorSets;
    std::optional<bool> lodSet;
    std::optional<bool> pointClouds;
    std::optional<double> pointSize;
    std::optional<bool> warnExisting;
    bool pressCancel = false;

    bool any() const;
};

// While it lives, answers each modal dialog that opens: the options dialog
// (found by its object name "SimpleDialog") gets its widgets, found by their
// object names, set from the options and OK (or Cancel) pressed; the
// overwrite question ("OverwriteQuestion") gets OK or Cancel. A value that
// the dialog does not accept cancels the dialog and is kept in error().
// The answer comes as soon as the dialog's own event loop runs: it is posted
// when the dialog is shown (an answer given inside the show would come before
// the loop that it must end), so no dialog waits for a clock.
class DialogAnswerer {
public:
    DialogAnswerer(const DialogOptions& options, bool overwriteOk, bool answerOptions = true);
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

    const std::string& error() const { return error_; }
    int optionsAnswered() const { return optionsAnswered_; }
    const std::vector<std::string>& questions() const { return questions_; }

private:
    void answer();
    bool answerOptions(QDialog* dialog);

    DialogOptions options_;
    bool overwriteOk_;
    bool answerOptionsDialog_;
    std::unique_ptr<QObject> watcher_;  // sees the dialogs shown
    std::string error_;
    int optionsAnswered_ = 0;
    std::vector<std::string> questions_;
};

// --- Written files -----------------------------------------------------------

struct FileSummary {
    std::string path;
    int64_t bytes = 0;
    int voxels = 0;        // table entries of the first frame
    int meshVoxels = 0;    // of them, mesh pieces
    int64_t triangles = 0; // triangles of the mesh pieces' highest levels
    int levels = 1;        // levels stored per mesh piece (LOD set), at most
    std::string error;     // empty when the file reads as a proxy-mesh file
};

// Opens the file through DefMeshFile and loads every mesh voxel of the first
// frame at its highest level; error says why the file or a voxel cannot be
// read. `bytes` is the size of the file opened (never of its name looked at
// once more: another file may have taken it since).
FileSummary summarizeFile(const std::string& path);

// The files an export to `output` can write, each named once: the output
// itself and, when `perObjectFiles` (the export may write one file per
// object), each object's file, named by the exporter's own rule (`meshes` as
// given to the exporter).
std::vector<std::string> exportTargets(const std::string& output, const std::vector<mudbox::Mesh*>& meshes,
                                       bool perObjectFiles = true);

// Stamps of files, to tell which ones an export wrote; a file that does not
// exist gets no stamp.
struct FileStamp {
    std::string path;
    int64_t modified = 0;  // ns
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp& o) const
    {
        return path == o.path && modified == o.modified && size == o.size && inode == o.inode;
    }
};
std::vector<FileStamp> stampFiles(const std::vector<std::string>& paths);
// The stamp of the regular file at `path` from a look already made (found.kind 1).
FileStamp stampOf(const std::string& path, const FileFound& found);
// The files of `after` that are new or changed since `before`, in the order
// of `after`.
std::vector<std::string> changedFiles(const std::vector<FileStamp>& before, const std::vector<FileStamp>& after);

}  // namespace zkhost
