// Traces rays through the render-time primitives with Embree 3 as the
// acceleration structure: the leaves become user-geometry primitives whose
// bounds and intersection callbacks call the primitives. Moving leaves get
// two time steps (their rate-form bounds at the shutter's ends; motion is
// linear, so Embree's interpolation bounds them in between). Expandable
// primitives are expanded through the registry before the scene is committed
// (an Embree scene cannot be committed during traversal). The scene is built
// robust, and the double-precision ray origin reaches the primitives through
// the intersect context (Embree's own rays are single precision). A bunch's
// listed lanes go through Embree in packets of 16 (single rays where the
// device has no native 16-wide packets); each primitive a packet reaches is
// asked once, with its valid lanes as one list for its bunch test.
//
// Rays should carry times inside the shutter; times outside it are clamped
// for Embree's traversal only.
#pragma once

#include "platform/renderhost/render_host.h"

#include <memory>
#include <vector>

namespace renderhost {

class EmbreeTracer {
public:
    EmbreeTracer(const SceneRegistry& scene, Shutter shutter = {});
    // Over the scene's leaves as SceneRegistry::leaves lists them.
    EmbreeTracer(const std::vector<GenericPrimitive*>& leaves, Shutter shutter);
    ~EmbreeTracer();
    EmbreeTracer(const EmbreeTracer&) = delete;
    EmbreeTracer& operator=(const EmbreeTracer&) = delete;

    int trace(::RayRecord& ray) const;
    int traceBunch(const BunchQuery& q) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace renderhost
