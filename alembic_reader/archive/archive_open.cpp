// Opening an archive: the root group, its tables, the walk over objects and
// compounds, and the resolution of instances.
//
// The walk keeps the group offsets of the objects and compounds it is inside;
// a group that refers to one of them is a reference cycle. Nesting is limited
// to AlembicArchive::kMaxNestingDepth and the node count to a quarter of the
// file size, so a hostile file can neither exhaust the stack nor make shared
// groups multiply into more nodes than its bytes justify.
//
// Instances are resolved after the walk: each source path is followed from
// the top, resolving instances met on the way (one met again while it is being
// resolved is a cycle). Then a depth-first pass over what the handles show
// (an instance's children are its source's) finds instances that lead back to
// an object above them and marks them unresolved.
#include "alembic_reader/archive/archive_state.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "alembic_reader/archive/header_blocks.h"

namespace ZkUtils {

namespace {

const char* const kSource = "AlembicArchive::open";

std::string pathOf(const ObjectNode* node)
{
    if (!node->parent) return "/";
    std::vector<const ObjectNode*> chain;
    for (const ObjectNode* n = node; n->parent; n = n->parent) chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "/" + (*it)->name;
    return path;
}

// Where a compound or property sits, for messages: the object whose
// properties hold it, then the names of the properties down to it. Made into
// text only when a message needs it, so that a walk of many objects builds
// no path it does not report.
struct PropertyPath {
    const ObjectNode* object = nullptr;  // set on the first part only
    const PropertyPath* parent = nullptr;
    const std::string* name = nullptr;   // null for the object's own compound
};

std::string textOf(const PropertyPath& where)
{
    if (!where.name) return pathOf(where.object);
    const std::string above = textOf(*where.parent);
    return above + (above.back() == '/' ? "" : "/") + *where.name;
}

// Order of items by name then index, made in store; null when the items
// already are in that order (no allocation, and lookups search the items in
// place). The same order a stable sort by name gives.
template <class T, class NameOf>
const uint32_t* nameOrder(const NodeRun<T>& items, NameOf nameOf, NodeStore<uint32_t>& store)
{
    const size_t n = items.size();
    size_t i = 1;
    while (i < n && !(std::string_view(nameOf(items[i])) < std::string_view(nameOf(items[i - 1])))) ++i;
    if (i >= n) return nullptr;
    const NodeRun<uint32_t> order = store.addRun(n);
    for (size_t k = 0; k < n; ++k) order[k] = uint32_t(k);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const std::string_view na = nameOf(items[a]), nb = nameOf(items[b]);
        return na < nb || (na == nb && a < b);
    });
    return order.first;
}

class ArchiveWalker {
public:
    ArchiveWalker(ArchiveState& state) : state_(state), c_(state.container)
    {
        budget_ = c_.fileSize() / 4 + 16;
        open_.push_back(c_.rootOffset());
    }

    ErrorChain object(ObjectNode& node, uint64_t ref, uint64_t parentOffset, int depth);
    ErrorChain compound(uint64_t ref, uint64_t parentOffset, int depth, const PropertyPath& where,
                        const CompoundNode*& out);

    std::vector<ObjectNode*> instances;

private:
    ErrorChain enter(uint64_t ref, uint64_t parentOffset, int depth, OgawaGroup& group);
    ErrorChain countNode();
    ErrorChain sampled(PropertyNode& prop, uint64_t ref, uint64_t parentOffset, const PropertyPath& where);

    ArchiveState& state_;
    const OgawaContainer& c_;
    std::vector<uint64_t> open_;  // groups the walk is inside
    // Headers of the block being read: moved into their nodes before the walk
    // goes deeper, so one buffer of each serves the whole walk.
    std::vector<ObjectHeader> objectHeaders_;
    std::vector<PropertyInfo> propertyHeaders_;
    uint64_t budget_;
    uint64_t nodes_ = 0;
};

ErrorChain ArchiveWalker::countNode()
{
    ErrorChain err;
    if (++nodes_ > budget_)
        makeDamagedError(err, kSource, "more objects and properties than a file of %" PRIu64 " bytes can hold",
                         c_.fileSize());
    return err;
}

ErrorChain ArchiveWalker::enter(uint64_t ref, uint64_t parentOffset, int depth, OgawaGroup& group)
{
    ErrorChain err;
    if (depth > AlembicArchive::kMaxNestingDepth)
        return makeDamagedError(err, kSource, "objects and properties nest deeper than %d levels",
                                AlembicArchive::kMaxNestingDepth);
    if (ref != OGAWA_EMPTY_GROUP && std::find(open_.begin(), open_.end(), ref) != open_.end())
        return makeDamagedError(err, kSource, "group at offset %" PRIu64 " contains itself (a reference cycle)", ref);
    return c_.group(ref, parentOffset, group);
}

ErrorChain ArchiveWalker::object(ObjectNode& node, uint64_t ref, uint64_t parentOffset, int depth)
{
    ErrorChain err;
    OgawaGroup group;
    node.properties = &state_.emptyCompound;
    if ((err = enter(ref, parentOffset, depth, group))) return addError(err, kSource, ARCHIVE_ERR_DAMAGED,
                                                                       "object %s", pathOf(&node).c_str());
    if (node.metadata->get("isInstance") == "1") {
        node.isInstance = true;
        instances.push_back(&node);
    }
    if (group.count == 0) return err;  // the empty group: no properties, no children
    if (group.count < 2 || !group.childIsData(group.count - 1) || group.childIsData(0))
        return makeDamagedError(err, kSource, "object %s: group at offset %" PRIu64
                                " is not a property group, children and a header block",
                                pathOf(&node).c_str(), group.offset);
    open_.push_back(group.offset);

    OgawaData headerBlock;
    std::vector<ObjectHeader>& headers = objectHeaders_;
    if ((err = c_.data(group.child(group.count - 1), headerBlock)) ||
        (err = parseObjectHeaders(headerBlock, state_.indexedMetadata, state_.metadataStore, headers,
                                  node.propertiesDigest, node.childrenDigest)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "child headers of object %s", pathOf(&node).c_str());
    if (headers.size() != group.count - 2)
        return makeDamagedError(err, kSource, "object %s has %" PRIu64 " child groups but %zu child headers",
                                pathOf(&node).c_str(), group.count - 2, headers.size());

    // The children's nodes take their headers before the properties' walk
    // reuses the buffers.
    node.children = state_.objects.addRun(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        ObjectNode& child = node.children[i];
        child.name = std::move(headers[i].name);
        child.metadata = headers[i].metadata;
        child.parent = &node;
    }

    if ((err = compound(group.child(0), group.offset, depth + 1, PropertyPath{&node, nullptr, nullptr},
                        node.properties)))
        return err;

    for (size_t i = 0; i < node.children.size(); ++i) {
        if ((err = countNode())) return err;
        if ((err = object(node.children[i], group.child(i + 1), group.offset, depth + 1))) return err;
    }
    node.byName = nameOrder(node.children, [](const ObjectNode& n) -> const std::string& { return n.name; },
                            state_.nameOrders);
    open_.pop_back();
    return err;
}

ErrorChain ArchiveWalker::compound(uint64_t ref, uint64_t parentOffset, int depth, const PropertyPath& where,
                                   const CompoundNode*& out)
{
    ErrorChain err;
    OgawaGroup group;
    out = &state_.emptyCompound;
    if ((err = enter(ref, parentOffset, depth, group)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "properties of %s", textOf(where).c_str());
    if (group.count == 0) return err;
    if (!group.childIsData(group.count - 1))
        return makeDamagedError(err, kSource, "properties of %s: group at offset %" PRIu64 " has no header block",
                                textOf(where).c_str(), group.offset);
    open_.push_back(group.offset);

    OgawaData headerBlock;
    std::vector<PropertyInfo>& headers = propertyHeaders_;
    if ((err = c_.data(group.child(group.count - 1), headerBlock)) ||
        (err = parsePropertyHeaders(headerBlock, state_.indexedMetadata, state_.metadataStore,
                                    state_.timings.size(), headers)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "property headers of %s", textOf(where).c_str());
    if (headers.size() != group.count - 1)
        return makeDamagedError(err, kSource, "properties of %s: %" PRIu64 " property groups but %zu headers",
                                textOf(where).c_str(), group.count - 1, headers.size());

    CompoundNode& node = state_.compounds.add();
    node.properties = state_.properties.addRun(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) node.properties[i].info = std::move(headers[i]);
    for (size_t i = 0; i < node.properties.size(); ++i) {
        if ((err = countNode())) return err;
        PropertyNode& prop = node.properties[i];
        const PropertyPath path{nullptr, &where, &prop.info.name};
        if (prop.info.isCompound()) {
            if ((err = compound(group.child(i), group.offset, depth + 1, path, prop.compound))) return err;
        } else if ((err = sampled(prop, group.child(i), group.offset, path))) {
            return err;
        }
    }
    node.byName = nameOrder(node.properties, [](const PropertyNode& p) -> const std::string& { return p.info.name; },
                            state_.nameOrders);
    out = &node;
    open_.pop_back();
    return err;
}

ErrorChain ArchiveWalker::sampled(PropertyNode& prop, uint64_t ref, uint64_t parentOffset, const PropertyPath& where)
{
    ErrorChain err;
    const PropertyInfo& info = prop.info;
    OgawaGroup samples;
    if ((err = c_.group(ref, parentOffset, samples)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "samples of property %s", textOf(where).c_str());
    const uint64_t want = info.storedSamples() * (info.kind == PropertyKind::Array ? 2 : 1);
    if (samples.count != want)
        return makeDamagedError(err, kSource, "property %s has %" PRIu64 " samples stored in %" PRIu64
                                " blocks; its header needs %" PRIu64, textOf(where).c_str(), info.numSamples,
                                samples.count, want);
    for (uint64_t i = 0; i < want; ++i)
        if (!samples.childIsData(i))
            return makeDamagedError(err, kSource, "sample block %" PRIu64 " of property %s is a group", i,
                                    textOf(where).c_str());
    prop.sampleRefs = samples.refs;
    return err;
}

// Reads the source path of an instance from its ".instanceSource" property.
ErrorChain readSourcePath(const ArchiveState& state, ObjectNode& node)
{
    ErrorChain err;
    const CompoundNode& props = *node.properties;
    const long i = findByName(props.byName, props.properties, ".instanceSource",
                              [](const PropertyNode& p) -> const std::string& { return p.info.name; });
    const PropertyNode* p = i < 0 ? nullptr : &props.properties[size_t(i)];
    if (!p || p->info.kind != PropertyKind::Scalar || p->info.pod != PodType::String || p->info.numSamples == 0)
        return makeDamagedError(err, kSource, "instance %s has no source path", pathOf(&node).c_str());
    OgawaData data;
    SampleView sample;
    std::vector<std::string> texts;
    if (!state.container.readData(p->sampleRef(0), data, err) ||
        !SampleDecoder::scalar(data, p->info.pod, p->info.extent, state.container.owner(), sample, err) ||
        (err = sample.readStrings(texts)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "source path of instance %s", pathOf(&node).c_str());
    node.sourcePath = texts[0];
    return err;
}

enum : uint8_t { kUnresolved = 0, kResolving = 1, kResolved = 2, kFailed = 3 };

// Resolves the source of instance node; false when it cannot be. depth counts
// the instances being resolved whose paths led here.
bool resolve(const ArchiveState& state, ObjectNode& node, int depth);

// What a path component's object shows, resolving it when it is an instance.
const ObjectNode* contentOf(const ArchiveState& state, ObjectNode* node, int depth)
{
    if (!node->isInstance) return node;
    return resolve(state, *node, depth) ? node->source : nullptr;
}

bool resolve(const ArchiveState& state, ObjectNode& node, int depth)
{
    if (node.mark == kResolved) return true;
    if (node.mark == kFailed) return false;
    if (node.mark == kResolving) return false;  // the caller up the chain reports the cycle
    node.mark = kResolving;
    ErrorChain err;
    if (depth > AlembicArchive::kMaxNestingDepth)
        makeDamagedError(err, kSource, "instance %s: more than %d instances lead through each other to its source",
                         pathOf(&node).c_str(), AlembicArchive::kMaxNestingDepth);
    else
        err = readSourcePath(state, node);
    const ObjectNode* cur = state.top;
    if (!err) {
        std::string_view path = node.sourcePath;
        while (!path.empty() && cur) {
            const size_t cut = path.find('/');
            const std::string_view part = path.substr(0, cut);
            path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
            if (part.empty()) continue;
            const long i = findByName(cur->byName, cur->children, part,
                                      [](const ObjectNode& n) -> const std::string& { return n.name; });
            if (i < 0) {
                makeDamagedError(err, kSource, "instance %s: source %s does not exist", pathOf(&node).c_str(),
                                 node.sourcePath.c_str());
                break;
            }
            ObjectNode* next = &cur->children[size_t(i)];
            if (next == &node || (next->isInstance && next->mark == kResolving)) {
                makeDamagedError(err, kSource, "instance %s: source %s leads back to an instance being resolved",
                                 pathOf(&node).c_str(), node.sourcePath.c_str());
                break;
            }
            cur = contentOf(state, next, depth + 1);
            if (!cur) {
                makeDamagedError(err, kSource, "instance %s: source %s passes through an unresolved instance",
                                 pathOf(&node).c_str(), node.sourcePath.c_str());
                break;
            }
        }
    }
    if (err) {
        node.sourceError = err;
        node.mark = kFailed;
        return false;
    }
    node.source = cur;
    node.mark = kResolved;
    return true;
}

// Depth-first pass over what handles show, which bounds what a walk from the
// top can meet:
//   - loops: an instance whose source is an object being visited closes a
//     loop; it and every instance the pass went through since that object are
//     marked unresolved, so every instance of the loop gives the error
//     whichever of them a walk starts from;
//   - depth: objects shown deeper than kMaxNestingDepth below the top (only
//     instances can show a subtree deeper than it is stored) are cut at the
//     nearest instance above them, found from the height of every subtree.
void checkWhatInstancesShow(ArchiveState& state)
{
    const size_t limit = size_t(AlembicArchive::kMaxNestingDepth);
    state.objects.forEach([](ObjectNode& n) { n.mark = 0; });
    enum : uint8_t { kWhite = 0, kGrey = 1, kBlack = 2 };
    struct Frame {
        ObjectNode* node;
        ObjectNode* entry;  // the object as its parent lists it (null for the top)
        ObjectNode* via;    // the instance the pass came through, or null
        size_t next;
    };
    std::vector<Frame> stack;
    state.top->mark = kGrey;
    stack.push_back({state.top, nullptr, nullptr, 0});
    // Path shown down to frame i, then to raw below it when given: made only
    // for a message.
    auto pathTo = [&](size_t i, const ObjectNode* raw) {
        std::string path;
        for (size_t k = 1; k <= i; ++k) path += "/" + stack[k].entry->name;
        if (raw) path += "/" + raw->name;
        return path;
    };
    auto fail = [](ObjectNode* inst, const std::string& path, const char* why) {
        ErrorChain err;
        makeDamagedError(err, kSource, "instance %s: source %s %s", path.c_str(), inst->sourcePath.c_str(), why);
        inst->sourceError = err;
        inst->source = nullptr;
    };
    // Cuts the deepest instance of the current path (raw, when it is one).
    auto cutDeepest = [&](ObjectNode* raw) {
        const char* why = "shows objects nested too deep";
        if (raw->isInstance) return fail(raw, pathTo(stack.size() - 1, raw), why);
        for (size_t i = stack.size(); i-- > 0;)
            if (stack[i].via && stack[i].via->source) return fail(stack[i].via, pathTo(i, nullptr), why);
    };
    auto shownOf = [](ObjectNode* raw) {
        return raw->isInstance ? const_cast<ObjectNode*>(raw->source) : raw;
    };
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.node->children.size()) {
            size_t h = 0;
            for (ObjectNode& raw : f.node->children)
                if (ObjectNode* shown = shownOf(&raw)) h = std::max(h, (shown->mark == kBlack ? shown->height : 0) + 1);
            f.node->height = h;
            f.node->mark = kBlack;
            stack.pop_back();
            continue;
        }
        ObjectNode* raw = &f.node->children[f.next++];
        ObjectNode* shown = shownOf(raw);
        if (!shown) continue;
        if (shown->mark == kGrey) {
            fail(raw, pathTo(stack.size() - 1, raw), "leads back into itself");
            for (size_t i = stack.size(); i-- > 0 && stack[i].node != shown;)
                if (stack[i].via && stack[i].via->source)
                    fail(stack[i].via, pathTo(i, nullptr), "leads back into itself");
            continue;
        }
        // shown would sit at depth stack.size(), its deepest object that far below.
        const size_t below = shown->mark == kBlack ? shown->height : 0;
        if (stack.size() + below > limit) {
            cutDeepest(raw);  // heights stay as counted: larger than left, never smaller
            continue;
        }
        if (shown->mark == kBlack) continue;
        shown->mark = kGrey;
        stack.push_back({shown, raw, raw->isInstance ? raw : nullptr, 0});
    }
}

// Counts what a walk from each object the top shows meets (objectsShown),
// once per object: a source's count serves every instance of it, so the
// count costs the stored objects, not the objects they expand to. Runs
// after checkWhatInstancesShow, so no loop is left to meet.
void countWhatInstancesShow(ArchiveState& state)
{
    state.objects.forEach([](ObjectNode& n) { n.mark = 0; });
    enum : uint8_t { kWhite = 0, kOnPath = 1, kCounted = 2 };
    std::vector<std::pair<ObjectNode*, size_t>> stack;  // object, next child
    state.top->mark = kOnPath;
    stack.emplace_back(state.top, 0);
    while (!stack.empty()) {
        ObjectNode* node = stack.back().first;
        const size_t next = stack.back().second++;
        if (next < node->children.size()) {
            auto* shown = const_cast<ObjectNode*>(node->children[next].content());
            if (shown && shown->mark == kWhite) {
                shown->mark = kOnPath;
                stack.emplace_back(shown, 0);
            }
            continue;
        }
        uint64_t total = 1;
        for (const ObjectNode& raw : node->children)
            if (const ObjectNode* shown = raw.content())
                if (__builtin_add_overflow(total, shown->objectsShown, &total)) total = UINT64_MAX;
        node->objectsShown = total;
        node->mark = kCounted;
        stack.pop_back();
    }
}

ErrorChain readVersion(const OgawaContainer& c, uint64_t ref, const char* what, int32_t& out)
{
    ErrorChain err;
    OgawaData d;
    if ((err = c.data(ref, d))) return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "%s", what);
    if (d.size != 4) return makeDamagedError(err, kSource, "%s has %" PRIu64 " bytes, not 4", what, d.size);
    std::memcpy(&out, d.bytes, 4);
    return err;
}

} // namespace

ErrorChain openArchiveState(const OgawaContainer& container, std::shared_ptr<ArchiveState>& out)
{
    ErrorChain err;
    out.reset();
    auto state = std::make_shared<ArchiveState>();
    state->container = container;
    const OgawaContainer& c = state->container;

    OgawaGroup root;
    if ((err = c.group(c.rootOffset(), 0, root))) return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "root group");
    if (root.count < 6 || !root.childIsData(0) || !root.childIsData(1) || root.childIsData(2) ||
        !root.childIsData(3) || !root.childIsData(4) || !root.childIsData(5))
        return makeDamagedError(err, kSource, "root group at offset %" PRIu64 " is not an Alembic archive root",
                                root.offset);
    if ((err = readVersion(c, root.child(0), "archive format version", state->formatVersion))) return err;
    if (state->formatVersion != 0)
        return makeDamagedError(err, kSource, "unsupported archive format version %d", int(state->formatVersion));
    if ((err = readVersion(c, root.child(1), "writer version", state->writerVersion))) return err;
    if (state->writerVersion < 9999)
        return makeDamagedError(err, kSource, "writer version %d is below 9999", int(state->writerVersion));

    OgawaData block;
    if ((err = c.data(root.child(3), block))) return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "archive metadata");
    state->metadata = ArchiveMetadata(std::string_view(reinterpret_cast<const char*>(block.bytes), size_t(block.size)));
    if ((err = c.data(root.child(4), block)) || (err = parseTimeSamplings(block, state->timings)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "time samplings");
    if ((err = c.data(root.child(5), block)) ||
        (err = parseIndexedMetadata(block, state->metadataStore, state->indexedMetadata)))
        return addError(err, kSource, ARCHIVE_ERR_DAMAGED, "indexed metadata");

    ObjectNode& top = state->objects.add();
    top.name = "ABC";
    top.metadata = &state->metadata;
    state->top = &top;
    ArchiveWalker walker(*state);
    if ((err = walker.object(top, root.child(2), root.offset, 0))) return err;
    top.isInstance = false;  // the top object shows itself whatever its metadata says

    for (ObjectNode* node : walker.instances)
        if (node != &top) resolve(*state, *node, 0);
    checkWhatInstancesShow(*state);
    countWhatInstancesShow(*state);
    out = std::move(state);
    return err;
}

} // namespace ZkUtils
