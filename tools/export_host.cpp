// Parts of the stand-in host program: plug-in loading, OBJ import, the demo
// scene, dialog answers and written-file summaries.
#include "tools/export_host.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>

#include <dlfcn.h>
#include <sys/stat.h>

#include <tiny_obj_loader.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <istream>
#include <new>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "foundation/os/mapped_inputs.h"
#include "foundation/text/printable_text.h"
#include "meshfile/reading/meshfile.h"
#include "mudbox_exporter/object_file_name.h"
#include "platform/mudbox/scene.h"
#include "tools/count_noun.h"
#include "tools/obj_lines.h"
#include "tools/obj_reader_check.h"

namespace zkhost {

// ------------------------------------------------------------------ plug-in

// Unloading runs the library's static destructors; whatever it still held
// would show as a leak under LeakSanitizer.
PluginLibrary::~PluginLibrary()
{
    if (handle_) dlclose(handle_);
}

bool PluginLibrary::load(const std::string& path, std::string& error)
{
    dlerror();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error = "cannot load the plug-in " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    return true;
}

// ------------------------------------------------------------------- meshes

namespace {

uint64_t pairKey(unsigned a, unsigned b)
{
    if (a > b) std::swap(a, b);
    return (uint64_t(a) << 32) | b;
}

// The face as read that face `f` of an object's level comes from: the same
// face, or with `refined` the face whose split gave quad f (a face of n
// corners gives n quads).
size_t sourceFace(const std::vector<unsigned>& faceSizes, bool refined, long f)
{
    if (!refined) return size_t(f);
    size_t quads = 0;
    for (size_t i = 0; i < faceSizes.size(); ++i) {
        quads += faceSizes[i];
        if (size_t(f) < quads) return i;
    }
    return faceSizes.size() - 1;
}

// The message for face `later` of an object (faces as taken, corners in
// `faces`) that has a side in the same direction as face `before`.
std::string sideUsedTwice(const std::string& path, ObjLines& text, const std::vector<unsigned>& faceSizes,
                          const std::vector<unsigned>& faces, const std::vector<long>& faceRead, size_t later,
                          size_t before)
{
    size_t at[2] = {0, 0};
    for (size_t i = 0, c = 0; i < faceSizes.size(); c += faceSizes[i++]) {
        if (i == later) at[0] = c;
        if (i == before) at[1] = c;
    }
    // The same corners in the same turn: the face is there twice.
    const unsigned n = faceSizes[later];
    bool repeated = false;
    for (unsigned r = 0; r < n && faceSizes[before] == n && !repeated; ++r) {
        repeated = true;
        for (unsigned k = 0; k < n && repeated; ++k) repeated = faces[at[0] + k] == faces[at[1] + (k + r) % n];
    }
    std::string place[2];
    for (int i = 0; i < 2; ++i) {
        if (!text.locate(ObjElement::face, faceRead[i == 0 ? later : before]))
            return path + ": a side is used twice in the same direction (the file changed while read)";
        place[i] = "face " + std::to_string(text.fileNumber());
        if (i == 0)
            place[i] = std::to_string(text.line()) + ": " + place[i];
        else
            place[i] += " (line " + std::to_string(text.line()) + ")";
    }
    return path + ":" + place[0] +
           (repeated ? " repeats " + place[1]
                     : " has a side in the same direction as " + place[1] +
                           ": a side of more than two faces, or neighbours of opposite orientation");
}

}  // namespace

mudbox::MeshData splitToQuads(const std::vector<mudbox::Vector>& positions, const std::vector<unsigned>& faceSizes,
                              const std::vector<unsigned>& faces, const std::vector<mudbox::TC>& tcs,
                              const std::vector<unsigned>& faceTCs)
{
    mudbox::MeshData out;
    out.sides = 4;
    out.positions = positions;
    const bool withTCs = !tcs.empty() && faceTCs.size() == faces.size();
    if (withTCs) out.tcs = tcs;
    std::unordered_map<uint64_t, unsigned> edgePoint, edgeTC;
    size_t first = 0;
    for (unsigned n : faceSizes) {
        const unsigned* c = &faces[first];
        const unsigned* t = withTCs ? &faceTCs[first] : nullptr;
        first += n;
        // Side k runs from corner k to corner k+1.
        std::vector<unsigned> mid(n), midTC(n);
        mudbox::Vector centre;
        mudbox::TC centreTC;
        for (unsigned k = 0; k < n; ++k) {
            const unsigned a = c[k], b = c[(k + 1) % n];
            auto it = edgePoint.find(pairKey(a, b));
            if (it == edgePoint.end()) {
                it = edgePoint.emplace(pairKey(a, b), unsigned(out.positions.size())).first;
                out.positions.push_back((positions[a] + positions[b]) * 0.5f);
            }
            mid[k] = it->second;
            centre += positions[a];
            if (withTCs) {
                const unsigned ta = t[k], tb = t[(k + 1) % n];
                auto jt = edgeTC.find(pairKey(ta, tb));
                if (jt == edgeTC.end()) {
                    jt = edgeTC.emplace(pairKey(ta, tb), unsigned(out.tcs.size())).first;
                    out.tcs.push_back({(tcs[ta].u + tcs[tb].u) * 0.5f, (tcs[ta].v + tcs[tb].v) * 0.5f});
                }
                midTC[k] = jt->second;
                centreTC.u += tcs[ta].u;
                centreTC.v += tcs[ta].v;
            }
        }
        const unsigned centreIndex = unsigned(out.positions.size());
        out.positions.push_back(centre * (1.0f / float(n)));
        unsigned centreTCIndex = 0;
        if (withTCs) {
            centreTCIndex = unsigned(out.tcs.size());
            out.tcs.push_back({centreTC.u / float(n), centreTC.v / float(n)});
        }
        for (unsigned k = 0; k < n; ++k) {
            const unsigned prev = (k + n - 1) % n;
            const unsigned q[4] = {c[k], mid[k], centreIndex, mid[prev]};
            out.faces.insert(out.faces.end(), q, q + 4);
            if (withTCs) {
                const unsigned qt[4] = {t[k], midTC[k], centreTCIndex, midTC[prev]};
                out.faceTCs.insert(out.faceTCs.end(), qt, qt + 4);
            }
        }
    }
    return out;
}

std::string ImportStats::text() const
{
    if (dropped() == 0) return std::string();
    std::string out = std::to_string(dropped()) + " " + zktools::countNoun(dropped(), "face", "faces") + " dropped:";
    const char* sep = " ";
    auto part = [&](int n, const char* what, long line) {
        if (n == 0) return;
        out += sep + std::to_string(n) + " " + what;
        if (line > 0) out += (n == 1 ? " (line " : " (the first on line ") + std::to_string(line) + ")";
        sep = ", ";
    };
    part(shortFaces, "with fewer than three corners", firstShortFaceLine);
    part(repeatedFaces, "using a vertex twice", firstRepeatedFaceLine);
    return out;
}

bool importObj(const std::string& path, std::vector<ImportedObject>& objects, std::string& error,
               ImportStats* statsOut)
{
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    ImportStats stats;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + path + ": it is a folder, not an OBJ file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        return false;
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) {
        // No memory for the stream is the run's failure, not the input's.
        if (errno == ENOMEM) throw std::bad_alloc();
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // The reader gets the text through the line checks. No material
    // library is read: the import uses none, and the name could be any
    // file, even a device that never ends.
    // The file opened is read to its end: recorded with its size as opened,
    // it is looked at once more when it is closed (endIfInputsChanged).
    // Declared after the file, so it goes before the file is closed.
    ReadInputRecord input;
    struct stat opened;
    if (::fstat(::fileno(file.get()), &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (input.record(::fileno(file.get()), printableText(path).c_str()) == ENOMEM) throw std::bad_alloc();
        input.reached(int64_t(opened.st_size));
    }
    ObjLines text(file.get(), path, kMaxObjFaceCorners);
    std::istream in(&text);
    // An exception in the line checks (memory running out) reaches the
    // caller: the stream would otherwise take it for the end of the text and
    // the reader would give what it had so far.
    in.exceptions(std::ios::badbit);
    const bool loaded = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false, false);
    if (!text.error().empty()) {
        error = text.error();
        return false;
    }
    if (!loaded) {
        error = readerFailure(path, err);
        return false;
    }
    // Every line accounted for: the reader's elements and faces are those
    // of the lines; the values are taken as the lines were read, correctly
    // rounded.
    error = compareWithReader(text, attrib, shapes);
    if (!error.empty()) return false;
    const std::vector<float>& vertices = text.positions();
    const std::vector<float>& texcoords = text.mapCoordinates();
    stats.shortFaces = text.shortFaces();
    stats.firstShortFaceLine = text.firstShortFaceLine();
    stats.notRead = text.notReadText();
    long firstRepeated = 0;  // the first face using a vertex twice, among the faces read
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".obj") == 0) base.resize(base.size() - 4);

    long facesBefore = 0;  // faces the reader read before this shape
    for (size_t s = 0; s < shapes.size(); ++s) {
        const tinyobj::mesh_t& mesh = shapes[s].mesh;
        // Used vertices and map coordinates, renumbered in order of use.
        std::unordered_map<int, unsigned> vmap, tmap;
        std::vector<mudbox::Vector> positions;
        std::vector<mudbox::TC> tcs;
        std::vector<unsigned> faceSizes, faces, faceTCs;
        std::vector<long> faceRead;  // per face taken: its number among the faces read
        bool allTCs = true;
        size_t first = 0;
        for (size_t f = 0; f < mesh.num_face_vertices.size(); ++f) {
            const unsigned n = mesh.num_face_vertices[f];
            const tinyobj::index_t* idx = &mesh.indices[first];
            first += n;
            // A face that uses a vertex twice is left out and counted.
            bool repeated = false;
            for (unsigned k = 0; k < n && !repeated; ++k)
                for (unsigned j = 0; j < k && !repeated; ++j) repeated = idx[j].vertex_index == idx[k].vertex_index;
            if (repeated) {
                if (++stats.repeatedFaces == 1) firstRepeated = facesBefore + long(f) + 1;
                continue;
            }
            faceSizes.push_back(n);
            faceRead.push_back(facesBefore + long(f) + 1);
            for (unsigned k = 0; k < n; ++k) {
                const int vi = idx[k].vertex_index;
                auto it = vmap.find(vi);
                if (it == vmap.end()) {
                    it = vmap.emplace(vi, unsigned(positions.size())).first;
                    positions.push_back(
                        {vertices[3 * size_t(vi)], vertices[3 * size_t(vi) + 1], vertices[3 * size_t(vi) + 2]});
                }
                faces.push_back(it->second);
                const int ti = idx[k].texcoord_index;
                if (ti < 0) {
                    allTCs = false;
                    continue;
                }
                auto jt = tmap.find(ti);
                if (jt == tmap.end()) {
                    jt = tmap.emplace(ti, unsigned(tcs.size())).first;
                    tcs.push_back({texcoords[2 * size_t(ti)], texcoords[2 * size_t(ti) + 1]});
                }
                faceTCs.push_back(jt->second);
            }
        }
        facesBefore += long(mesh.num_face_vertices.size());
        if (faceSizes.empty()) continue;
        if (!allTCs) {
            tcs.clear();
            faceTCs.clear();
        }
        ImportedObject obj;
        obj.name = QString::fromUtf8(shapes[s].name.empty() ? base.c_str() : shapes[s].name.c_str());
        obj.sourceFaces = int(faceSizes.size());
        const unsigned sides = faceSizes[0];
        const bool uniform = (sides == 3 || sides == 4) &&
                             std::all_of(faceSizes.begin(), faceSizes.end(), [&](unsigned n) { return n == sides; });
        if (uniform) {
            obj.base.sides = sides;
            obj.base.positions = std::move(positions);
            obj.base.faces = std::move(faces);
            obj.base.tcs = std::move(tcs);
            obj.base.faceTCs = std::move(faceTCs);
        } else {
            obj.base = splitToQuads(positions, faceSizes, faces, tcs, faceTCs);
            obj.refined = true;
        }
        // A side that two faces have in the same direction leaves the
        // levels unbuildable: refused with the faces' lines.
        long earlier = -1;
        const long twice = mudbox::FaceRepeatingASide(obj.base, &earlier);
        if (twice >= 0) {
            error = sideUsedTwice(path, text, faceSizes, obj.refined ? faces : obj.base.faces, faceRead,
                                  sourceFace(faceSizes, obj.refined, twice), sourceFace(faceSizes, obj.refined, earlier));
            return false;
        }
        objects.push_back(std::move(obj));
    }
    if (firstRepeated > 0 && text.locate(ObjElement::face, firstRepeated)) stats.firstRepeatedFaceLine = text.line();
    if (statsOut) *statsOut = stats;
    if (objects.empty()) {
        error = "no faces in " + path;
        if (stats.dropped() > 0) error += " (" + stats.text() + ")";
        if (!stats.notRead.empty()) error += " (" + stats.notRead + ")";
        return false;
    }
    return true;
}

// --------------------------------------------------------------- demo scene

namespace {

mudbox::Matrix rotation(int axis, float degrees)
{
    const float r = degrees * 3.14159265f / 180.0f, c = std::cos(r), s = std::sin(r);
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    mudbox::Matrix m;
    m(a, a) = c; m(a, b) = s;
    m(b, a) = -s; m(b, b) = c;
    return m;
}

QImage stripes(QRgb a, QRgb b, int width)
{
    QImage img(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) img.setPixel(x, y, ((x / width) & 1) ? b : a);
    return img;
}

QImage checker(QRgb a, QRgb b)
{
    QImage img(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) img.setPixel(x, y, (((x / 8) + (y / 8)) & 1) ? b : a);
    return img;
}

// A square pyramid of six triangles (the base split in two), every face
// with map coordinates of its own.
mudbox::MeshData pyramid()
{
    mudbox::MeshData d;
    d.sides = 3;
    d.positions = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}, {0, 1.5f, 0}};
    d.faces = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4, 0, 2, 1, 0, 3, 2};
    for (unsigned f = 0; f < 6; ++f) {
        const float u0 = float(f) / 6.0f, u1 = float(f + 1) / 6.0f;
        const unsigned at = unsigned(d.tcs.size());
        d.tcs.push_back({u0, 0.0f});
        d.tcs.push_back({u1, 0.0f});
        d.tcs.push_back({(u0 + u1) * 0.5f, 1.0f});
        d.faceTCs.insert(d.faceTCs.end(), {at, at + 1, at + 2});
    }
    return d;
}

mudbox::MeshData ribbon(unsigned n)
{
    mudbox::MeshData d;
    d.sides = 3;
    for (unsigned i = 0; i < n + 2; ++i) d.positions.push_back({float(i / 2) * 0.5f, float(i % 2) * 0.5f, 0.0f});
    for (unsigned i = 0; i < n; ++i) {
        const unsigned t[3] = {i, i % 2 ? i + 2 : i + 1, i % 2 ? i + 1 : i + 2};
        d.faces.insert(d.faces.end(), t, t + 3);
    }
    return d;
}

}  // namespace

void buildDemoScene(mudbox::Scene& scene, unsigned levels)
{
    if (levels < 1) levels = 1;
    mudbox::Matrix stageMatrix = rotation(1, 30.0f);
    stageMatrix(3, 1) = 0.5f;
    mudbox::Transformation* stage = scene.AddTransformation("Stage", stageMatrix);
    mudbox::TreeNode* props = scene.AddGroup("Props", stage);

    // A crate with a seam on every side and two painted layers.
    mudbox::Material* wood = scene.AddMaterial("Wood");
    mudbox::LayeredTexturePool* woodDiffuse = scene.AddTexturePool(wood, "Diffuse");
    scene.AddPaintLayer(woodDiffuse, "Base", 64, qRgb(140, 100, 60));
    scene.AddPaintLayer(woodDiffuse, "Grain")->SetTile(0, 0, stripes(qRgb(120, 80, 40), qRgb(170, 120, 70), 4));
    scene.AddPaintLayer(woodDiffuse, "Stain")->SetTile(0, 0, checker(qRgb(200, 30, 30), qRgb(30, 30, 200)));
    mudbox::Transformation* crateXform =
        scene.AddTransformation("CrateXform", mudbox::Matrix::Translation(2.0f, 0.75f, 0.0f), props);
    scene.AddGeometry("Crate", mudbox::MeshData::Cube(1.5f), levels, crateXform, wood);

    // A floor of quads with a map layout without seams and a checker layer.
    mudbox::Material* tiles = scene.AddMaterial("Tiles");
    mudbox::LayeredTexturePool* tileDiffuse = scene.AddTexturePool(tiles, "Diffuse");
    scene.AddPaintLayer(tileDiffuse, "Base", 64, qRgb(128, 128, 128));
    scene.AddPaintLayer(tileDiffuse, "Checker")->SetTile(0, 0, checker(qRgb(240, 240, 240), qRgb(20, 20, 20)));
    mudbox::Matrix floorMatrix = rotation(0, -90.0f);
    floorMatrix(3, 0) = -4.0f;
    floorMatrix(3, 2) = 4.0f;
    mudbox::Transformation* floorXform = scene.AddTransformation("FloorXform", floorMatrix, stage);
    scene.AddGeometry("Floor", mudbox::MeshData::Grid(6, 6, 8.0f), levels, floorXform, tiles);

    // A pyramid with a triangle base level, and a ribbon without material or
    // map coordinates.
    mudbox::Material* stone = scene.AddMaterial("Stone");
    scene.AddPaintLayer(scene.AddTexturePool(stone, "Diffuse"), "Base", 64, qRgb(90, 90, 100));
    mudbox::Matrix pyramidMatrix = mudbox::Matrix::Scale(1.2f, 1.2f, 1.2f);
    pyramidMatrix(3, 0) = -2.0f;
    scene.AddGeometry("Pyramid", pyramid(), levels, scene.AddTransformation("PyramidXform", pyramidMatrix), stone);
    scene.AddGeometry("Ribbon", ribbon(8), levels,
                      scene.AddTransformation("RibbonXform", mudbox::Matrix::Translation(0.0f, 2.5f, -1.0f)));
}

// ------------------------------------------------------------ dialog answers

bool DialogOptions::any() const
{
    return separateFiles || previewItem || previewLevel || previewFaces || voxelFaces || oneVoxelPerMesh ||
           colorSets || lodSet || pointClouds || pointSize || warnExisting || pressCancel;
}

namespace {

// Watches the application's events and, for every dialog shown, posts `shown`
// to run in the next pass of the event loop: the dialog's own loop, which its
// exec starts right after the show.
class ShownDialogWatcher final : public QObject {
public:
    explicit ShownDialogWatcher(std::function<void()> shown) : shown_(std::move(shown)) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QDialog*>(watched))
            QMetaObject::invokeMethod(this, [this] { shown_(); }, Qt::QueuedConnection);
        return false;
    }

private:
    std::function<void()> shown_;
};

}  // namespace

DialogAnswerer::DialogAnswerer(const DialogOptions& options, bool overwriteOk, bool answerOptions)
    : options_(options), overwriteOk_(overwriteOk), answerOptionsDialog_(answerOptions),
      watcher_(new ShownDialogWatcher([this] { answer(); }))
{
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(watcher_.get());
}

DialogAnswerer::~DialogAnswerer() = default;

void DialogAnswerer::answer()
{
    QWidget* w = QApplication::activeModalWidget();
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog || !dialog->isVisible() || !answerOptionsDialog_) return;
    // OK or Cancel, as a user presses them.
    auto press = [dialog](bool ok) {
        if (auto* button = dialog->findChild<QAbstractButton*>(ok ? "okButton" : "cancelButton"))
            button->click();
        else
            dialog->done(ok ? 1 : 0);
    };
    if (dialog->objectName() == QLatin1String("SimpleDialog")) {
        ++optionsAnswered_;
        press(answerOptions(dialog) && !options_.pressCancel);
    } else if (dialog->objectName() == QLatin1String("OverwriteQuestion")) {
        if (auto* text = dialog->findChild<QLabel*>("textLabel")) questions_.push_back(text->text().toStdString());
        press(overwriteOk_);
    }
}

bool DialogAnswerer::answerOptions(QDialog* d)
{
    auto fail = [this](const std::string& what) {
        if (error_.empty()) error_ = what;
        return false;
    };
    auto check = [&](const char* name, const std::optional<bool>& value) {
        if (!value) return true;
        auto* box = d->findChild<QAbstractButton*>(name);
        if (!box) return fail(std::string("the options dialog has no ") + name);
        box->setChecked(*value);
        return true;
    };
    auto spin = [&](const char* name, const char* option, const std::optional<int>& value) {
        if (!value) return true;
        auto* s = d->findChild<QSpinBox*>(name);
        if (!s) return fail(std::string("the options dialog has no ") + name);
        if (*value < s->minimum() || *value > s->maximum())
            return fail(std::string(option) + " must lie between " + std::to_string(s->minimum()) + " and " +
                        std::to_string(s->maximum()));
        s->setValue(*value);
        return true;
    };
    bool ok = true;
    if (options_.separateFiles)
        ok = check(*options_.separateFiles ? "separateFilesRadio" : "singleFileRadio", true) && ok;
    if (options_.previewItem) {
        auto* combo = d->findChild<QComboBox*>("previewTypeCombo");
        if (!combo || *options_.previewItem < 0 || *options_.previewItem >= combo->count())
            ok = fail("the options dialog has no such preview type");
        else
            combo->setCurrentIndex(*options_.previewItem);
    }
    ok = spin("levelIndexSpin", "--preview-level", options_.previewLevel) && ok;
    ok = spin("previewFacesSpin", "--preview-faces", options_.previewFaces) && ok;
    ok = spin("voxelFacesSpin", "--voxel-faces", options_.voxelFaces) && ok;
    ok = check("oneVoxelPerMeshCheck", options_.oneVoxelPerMesh) && ok;
    ok = check("colorSetsCheck", options_.colorSets) && ok;
    ok = check("lodSetCheck", options_.lodSet) && ok;
    ok = check("pointCloudsCheck", options_.pointClouds) && ok;
    ok = check("warnExistingCheck", options_.warnExisting) && ok;
    if (options_.pointSize) {
        auto* s = d->findChild<QDoubleSpinBox*>("pointSizeSpin");
        if (!s)
            ok = fail("the options dialog has no pointSizeSpin");
        else if (!(*options_.pointSize >= s->minimum() && *options_.pointSize <= s->maximum()))
            ok = fail("--point-size must lie between " + QString::number(s->minimum()).toStdString() + " and " +
                      QString::number(s->maximum()).toStdString());
        else
            s->setValue(*options_.pointSize);
    }
    return ok;
}

// ------------------------------------------------------------- file summary

FileSummary summarizeFile(const std::string& path)
{
    FileSummary s;
    s.path = path;
    // Read back as a renderer reads it: every voxel of the first frame, the
    // mesh pieces at their highest level.
    DefMeshFile file;
    ErrorChain err;
    if (!file.open(path.c_str(), &err)) {
        s.error = errorChainToString(err).cStr();
        return s;
    }
    s.bytes = file.getFileBytes();
    const int highest = 63;
    file.setLevelLoading(&highest);
    s.voxels = file.getNumVoxels();
    for (int i = 0; i < s.voxels && s.error.empty(); ++i) {
        if (!(file.getVoxelFlags(i) & VF_MESH)) continue;
        ++s.meshVoxels;
        MeshVoxel* v = file.getVoxel(i, nullptr);
        err = file.getVoxelError(i);
        if (!v || err) {
            s.error = "voxel " + std::to_string(i) + " cannot be read: " + errorChainToString(err).cStr();
        } else {
            s.triangles += v->getNumFaces();
            if (const MeshChannel* base = v->getChannel(CH_VERTICES))
                s.levels = std::max(s.levels, levelOfFlags(base->flags));
        }
        if (v) file.releaseVoxel(v, nullptr);
    }
    return s;
}

std::vector<std::string> exportTargets(const std::string& output, const std::vector<mudbox::Mesh*>& meshes,
                                       bool perObjectFiles)
{
    // The exporter writes the chosen name's own bytes (fileNameBytes).
    const QByteArray chosen = QByteArray::fromStdString(output);
    std::vector<std::string> out{chosen.toStdString()};
    if (!perObjectFiles) return out;
    // Objects are named and numbered as the exporter does: meshes without a
    // geometry are not exported and take no number.
    std::vector<QByteArray> objectNames;
    for (mudbox::Mesh* m : meshes) {
        const mudbox::Geometry* g = m ? m->GetGeometry() : nullptr;
        if (g) objectNames.push_back(g->DisplayName().toUtf8());
    }
    std::unordered_set<std::string> seen{out[0]};
    for (const QByteArray& name : objectFileNames(chosen, objectNames)) {
        std::string file = name.toStdString();
        if (seen.insert(file).second) out.push_back(std::move(file));
    }
    return out;
}

std::vector<FileStamp> stampFiles(const std::vector<std::string>& paths)
{
    std::vector<FileStamp> out;
    for (const std::string& path : paths) {
        FileFound found;
        if (findFile(path.c_str(), found) && found.kind == 1) out.push_back(stampOf(path, found));
    }
    return out;
}

FileStamp stampOf(const std::string& path, const FileFound& found)
{
    return {path, found.modified, found.size, uint64_t(found.inode)};
}

std::vector<std::string> changedFiles(const std::vector<FileStamp>& before, const std::vector<FileStamp>& after)
{
    std::map<std::string, FileStamp> old;
    for (const FileStamp& s : before) old[s.path] = s;
    std::vector<std::string> out;
    for (const FileStamp& s : after) {
        auto it = old.find(s.path);
        if (it == old.end() || !(it->second == s)) out.push_back(s.path);
    }
    return out;
}

}  // namespace zkhost
