// A minimal plug-in for the loading tests: its static initialiser registers an
// exporter class with the host; SetMesh throws the host's error for an index
// out of range; castsFromPlugin walks a host mesh with the dynamic casts that
// exporters rely on, from inside the plug-in.
#include <QString>

#include "platform/mudbox/error.h"
#include "platform/mudbox/exporter.h"
#include "platform/mudbox/image.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene.h"

namespace {

class TestPluginExporter : public mudbox::Exporter {
public:
    QString Extension() const override { return QStringLiteral("tpx"); }
    QString Description() const override { return QStringLiteral("Test plug-in format"); }
    void Export(const QString&) override {}
    void SetMeshCount(int n) override { count_ = n; }
    void SetMesh(int index, mudbox::Mesh*) override {
        if (index < 0 || index >= count_)
            throw(new mudbox::Error(QString(), 4, "TestPluginExporter::SetMesh", __FILE__, __LINE__))
                ->Format(QStringLiteral("index of mesh out of range"));
    }

private:
    int count_ = 0;
};

mudbox::Node* createTestPluginExporter(unsigned count) {
    (void)count;
    auto* e = new TestPluginExporter;
    e->Initialize();
    return e;
}

const mudbox::ClassDesc testPluginClass(mudbox::Exporter::StaticClass(), mudbox::Exporter::StaticClass(),
                                        "TestPluginExporter", "Test Plug-in Exporter",
                                        createTestPluginExporter, 0, 0);

}  // namespace

// Counts the casts that succeed on a host mesh: the transformation above the
// geometry, the first texture pool as a layer container, its layer 1 as a
// texture pool, and a kernel-made image. A host expects 4.
extern "C" __attribute__((visibility("default"))) int castsFromPlugin(mudbox::Mesh* mesh) {
    int ok = 0;
    mudbox::Geometry* g = mesh->GetGeometry();
    mudbox::TreeNode* p = g->GetTransformation()->Parent();
    if (p && dynamic_cast<mudbox::Transformation*>(p)) ++ok;
    mudbox::Material* m = mesh->GetMaterial();
    auto* container = dynamic_cast<mudbox::LayerContainer*>(m->GetTexturePool(0));
    if (container) {
        ++ok;
        if (container->LayerCount() > 1 && dynamic_cast<mudbox::TexturePool*>(container->GetLayer(1))) ++ok;
    }
    mudbox::Node* n = mudbox::Kernel::Instance()->CreateClassInstance(mudbox::Image::StaticClass());
    if (dynamic_cast<mudbox::Image*>(n)) ++ok;
    delete n;
    return ok;
}
