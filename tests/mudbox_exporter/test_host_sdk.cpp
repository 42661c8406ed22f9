// The host SDK stand-in: class registry across a plug-in load, the host's
// error thrown from a plug-in, dynamic casts on host objects, and the
// progress display's call log and cancel request.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/mudbox/mudbox.h"
#include "platform/mudbox/scene_builder.h"

namespace {

// Loading the plug-in must add exactly one class, and unloading must take it out again. In
// between, the test checks the class's parents and an instance made by the kernel. It also checks
// the host error thrown across the library boundary, and casts done inside the plug-in on objects
// the host built.
TEST(HostSdk, PluginRegistersOnLoadAndThrowsHostError) {
    // The class must be unknown before the load; otherwise the count rising by one afterwards
    // would not show that loading registered it.
    ASSERT_EQ(mudbox::ClassDesc::Find("TestPluginExporter"), nullptr);
    const int before = mudbox::ClassDesc::Count();

    // RTLD_NOW resolves every symbol during dlopen, so an unresolved host symbol fails here and
    // dlerror says which. Nothing runs between this call and the lookup below, so the registration
    // must happen during the load itself.
    void* lib = dlopen(ZK_TEST_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();

    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("TestPluginExporter");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(mudbox::ClassDesc::Count(), before + 1);
    EXPECT_EQ(cls->DisplayName(), "Test Plug-in Exporter");
    // Parent and Kind are both expected to be the Exporter descriptor. IsDerivedFrom(Node) then
    // checks that the chain is followed past the direct parent.
    EXPECT_EQ(cls->Parent(), mudbox::Exporter::StaticClass());
    EXPECT_EQ(cls->Kind(), mudbox::Exporter::StaticClass());
    EXPECT_TRUE(cls->IsDerivedFrom(mudbox::Node::StaticClass()));

    // The kernel builds the plug-in's class from its descriptor alone. InitializeCount of 1 shows
    // that creation initialised the node exactly once.
    mudbox::Node* node = mudbox::Kernel::Instance()->CreateClassInstance(cls);
    auto* exporter = dynamic_cast<mudbox::Exporter*>(node);
    ASSERT_NE(exporter, nullptr);
    EXPECT_EQ(node->InitializeCount(), 1);
    // The plug-in's own extension is accepted with its dot and in capitals, while another format's
    // bare name is refused.
    EXPECT_TRUE(exporter->IsSupported(".TPX"));
    EXPECT_FALSE(exporter->IsSupported("zkmesh"));

    // With a count of 2, index 1 is the last valid slot and index 2 the first invalid one, so the
    // two calls bracket the bound.
    exporter->SetMeshCount(2);
    EXPECT_NO_THROW(exporter->SetMesh(1, nullptr));
    bool caught = false;
    try {
        exporter->SetMesh(2, nullptr);
    } catch (mudbox::Error* e) {
        caught = true;
        EXPECT_EQ(e->Code(), 4);
        EXPECT_EQ(e->Function(), "TestPluginExporter::SetMesh");
        EXPECT_EQ(e->Message(), "index of mesh out of range");
        // Only the file's suffix is compared, because the full path depends on where the plug-in
        // was built.
        EXPECT_TRUE(e->File().endsWith("test_plugin.cpp"));
        EXPECT_GT(e->Line(), 0);
        delete e;
    }
    EXPECT_TRUE(caught);
    // The plug-in's object is deleted by host code through the base pointer.
    delete node;

    // Dynamic casts made inside the plug-in on objects the host made.
    auto castsFromPlugin = reinterpret_cast<int (*)(mudbox::Mesh*)>(dlsym(lib, "castsFromPlugin"));
    ASSERT_NE(castsFromPlugin, nullptr);
    mudbox::Scene scene;
    // world carries a translation and local hangs under it with the identity, so the mesh gets a
    // two-step transformation chain. Together with the material, pool and layers, this gives the
    // plug-in's casts host-made objects of several classes to work on.
    mudbox::Transformation* world = scene.AddTransformation("world", mudbox::Matrix::Translation(1, 2, 3));
    mudbox::Transformation* local = scene.AddTransformation("local", mudbox::Matrix(), world);
    mudbox::Material* material = scene.AddMaterial("skin");
    mudbox::LayeredTexturePool* diffuse = scene.AddTexturePool(material, "Diffuse");
    scene.AddPaintLayer(diffuse, "base");
    scene.AddPaintLayer(diffuse, "paint");
    // Grid(1, 1) is one quad at a single level, placed under local with the material.
    scene.AddGeometry("plane", mudbox::MeshData::Grid(1, 1), 1, local, material);
    EXPECT_EQ(castsFromPlugin(scene.HighestLevelMeshes()[0]), 4);

    // Unloading runs the plug-in's static destructors: the class leaves.
    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_EQ(mudbox::ClassDesc::Find("TestPluginExporter"), nullptr);
    EXPECT_EQ(mudbox::ClassDesc::Count(), before);
}

// SDK classes are registered without any plug-in loaded. Exporter cannot be instantiated by itself
// (the kernel returns nullptr), while Image can be, and reports its own descriptor.
TEST(HostSdk, SdkClassesAndKernelInstances) {
    for (const char* name : {"Node", "Exporter", "Image", "TreeNode", "Transformation", "Geometry",
                             "SubdivisionLevel", "Mesh", "Material", "TexturePool", "Layer"})
        EXPECT_NE(mudbox::ClassDesc::Find(name), nullptr) << name;
    EXPECT_TRUE(mudbox::SubdivisionLevel::StaticClass()->IsDerivedFrom(mudbox::Topology::StaticClass()));
    EXPECT_FALSE(mudbox::Mesh::StaticClass()->IsDerivedFrom(mudbox::TreeNode::StaticClass()));
    EXPECT_EQ(mudbox::Kernel::Instance()->CreateClassInstance(mudbox::Exporter::StaticClass()), nullptr);

    mudbox::Node* n = mudbox::Kernel::Instance()->CreateClassInstance(mudbox::Image::StaticClass());
    auto* image = dynamic_cast<mudbox::Image*>(n);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(n->ClassDescriptor(), mudbox::Image::StaticClass());
    delete n;
}

TEST(HostSdk, TexturePoolsLayersAndTiles) {
    mudbox::Scene scene;
    mudbox::Material* material = scene.AddMaterial("skin");
    mudbox::LayeredTexturePool* pool = scene.AddTexturePool(material, "Diffuse");
    // The colour given to each layer is what a tile made on request is filled with; the blank tile
    // check below reads back the paint layer's (9, 9, 9).
    scene.AddPaintLayer(pool, "base", 8, qRgb(1, 2, 3));
    mudbox::PaintLayer* paint = scene.AddPaintLayer(pool, "paint", 8, qRgb(9, 9, 9));
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    // Only tile (1, 0) of the paint layer has a picture; every other tile is absent until it is
    // asked for with creation on.
    paint->SetTile(1, 0, red);

    // The material hands its pool back as a TexturePool. Reaching the layers takes the cast to
    // LayerContainer, and each layer is itself a TexturePool on which tile lookups run.
    auto* container = dynamic_cast<mudbox::LayerContainer*>(material->GetTexturePool(0));
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->LayerCount(), 2u);
    EXPECT_EQ(container->GetLayer(1)->DisplayName(), "paint");
    auto* layerPool = dynamic_cast<mudbox::TexturePool*>(container->GetLayer(1));
    ASSERT_NE(layerPool, nullptr);

    // Tile (1, 0) covers u in [1, 2); a missing tile is made blank on request.
    mudbox::Tile* tile = layerPool->TileAt(mudbox::Vector(1.25f, 0.5f, 0.0f), true);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->U(), 1);
    // u = -0.25 floors to tile -1. With creation off, the missing tile gives nullptr; with
    // creation on, the next call makes it.
    EXPECT_EQ(layerPool->TileAt(mudbox::Vector(-0.25f, 0.5f, 0.0f), false), nullptr);
    mudbox::Tile* blank = layerPool->TileAt(mudbox::Vector(-0.25f, 0.5f, 0.0f), true);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->U(), -1);
    EXPECT_EQ(blank->Picture().pixel(3, 3), qRgb(9, 9, 9));

    std::unique_ptr<mudbox::Node> node(
        mudbox::Kernel::Instance()->CreateClassInstance(mudbox::Image::StaticClass()));
    auto* image = dynamic_cast<mudbox::Image*>(node.get());
    ASSERT_NE(image, nullptr);
    // The tile's picture is written into the image, and Sync is called before GetQImage reads it
    // back.
    tile->WriteTo(image, true, 0, 1);
    image->Sync();
    QImage picture = image->GetQImage();
    // QImage is implicitly shared, so the copy keeps its own reference to the pixels after the
    // node is destroyed.
    node.reset();  // the picture outlives the node
    EXPECT_EQ(picture.size(), QSize(4, 4));
    EXPECT_EQ(picture.pixel(2, 2), qRgb(255, 0, 0));
}

// Every progress call goes into the log in order, polls included. The cancel request is scripted
// to start at a chosen poll and stay on.
TEST(HostSdk, ProgressLogAndCancelFromAPoll) {
    mudbox::Interface ui;
    // With no output stream, nothing is drawn; only the log is checked.
    ui.SetProgressOutput(nullptr);
    // Polls are counted from 0, so the third ProgressIsCancelRequested call, and every one after
    // it, answers true.
    ui.RequestCancelFromPoll(2);
    ui.ProgressStartGroup("", 6.0f, 0);
    ui.ProgressStart("", 10, 1.0f, 0);
    EXPECT_TRUE(ui.ProgressSet(3));
    EXPECT_FALSE(ui.ProgressIsCancelRequested());  // poll 0
    EXPECT_FALSE(ui.ProgressIsCancelRequested());  // poll 1
    EXPECT_TRUE(ui.ProgressIsCancelRequested());   // poll 2: from here on
    // Once cancelling has begun, ProgressSet returns false.
    EXPECT_FALSE(ui.ProgressSet(4u));
    EXPECT_TRUE(ui.ProgressIsCancelRequested());
    ui.ProgressEnd();
    // One End closes the step and the second closes the group opened first.
    ui.ProgressEnd();

    using K = mudbox::ProgressCall;
    // Each call adds one entry, whatever it answered: three polls before the second Set and one
    // after it.
    const std::vector<K::Kind> kinds = {K::StartGroup,
                                        K::Start,
                                        K::Set,
                                        K::IsCancelRequested,
                                        K::IsCancelRequested,
                                        K::IsCancelRequested,
                                        K::Set,
                                        K::IsCancelRequested,
                                        K::End,
                                        K::End};
    const auto& log = ui.ProgressLog();
    ASSERT_EQ(log.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(log[i].kind, kinds[i]) << i;
    // number keeps StartGroup's float argument and value keeps the unsigned totals and positions.
    // log[5] is the third poll, the first that answered true.
    EXPECT_EQ(log[0].number, 6.0f);
    EXPECT_EQ(log[1].value, 10u);
    EXPECT_EQ(log[2].value, 3u);
    EXPECT_TRUE(log[5].answer);

    // -1 switches the scripted cancel off, so the next poll answers false even though earlier ones
    // answered true.
    ui.RequestCancelFromPoll(-1);
    EXPECT_FALSE(ui.ProgressIsCancelRequested());

    // Past its limit the log only counts.
    ui.ClearProgressLog();
    // With a limit of 2, the Sets for 0 and 1 are kept; the other three only raise the dropped
    // count.
    ui.SetProgressLogLimit(2);
    for (unsigned i = 0; i < 5; ++i) ui.ProgressSet(i);
    EXPECT_EQ(ui.ProgressLog().size(), 2u);
    EXPECT_EQ(ui.ProgressLog()[1].value, 1u);
    EXPECT_EQ(ui.ProgressLogDropped(), 3u);
}

TEST(HostSdk, ProgressBarDrawnOnATerminalStream) {
    // The bar follows the step under way, with the group's step count beside
    // it; a step whose position runs past its total is not drawn as done.
    mudbox::Interface ui;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ui.SetProgressOutput(out);
    // The group's 3.0f gives the "of 3" beside each step.
    ui.ProgressStartGroup("Export", 3.0f, 0);
    ui.ProgressStart("", 0, 1.0f, 0);  // a step that ends at once
    ui.ProgressEnd();
    ui.ProgressStart("", 4, 1.0f, 0);
    // Positions 1 and 2 of a total of 4 draw 25% and 50% while step 2 runs, since the first step
    // ended at once.
    ui.ProgressSet(1);
    ui.ProgressSet(2);
    ui.ProgressEnd();
    ui.ProgressStart("", 4, 1.0f, 0);
    ui.ProgressSet(400);  // a total changed after the start
    ui.ProgressEnd();
    ui.ProgressEnd();
    std::rewind(out);
    // The read stops at 8191 bytes, keeping the last byte of the zeroed buffer unused.
    char buf[8192] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    std::string text(buf, n);
    EXPECT_NE(text.find(" 25%  step 2 of 3"), std::string::npos) << text;
    EXPECT_NE(text.find(" 50%  step 2 of 3"), std::string::npos) << text;
    // The third step is drawn empty while it runs, full once it ended.
    const size_t third = text.find("  0%  step 3 of 3");
    EXPECT_NE(third, std::string::npos) << text;
    // The pattern searched for above has 17 characters, so this finds the next step-3 line after
    // it. That line must be the one inside "100%  step 3 of 3", 3 characters into it. So the
    // out-of-range position draws nothing between empty and full.
    EXPECT_EQ(text.find("%  step 3 of 3", third + 17), text.find("100%  step 3 of 3") + 3) << text;
    // A newline closes the last bar once the group ends.
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
