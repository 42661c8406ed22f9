// Renders a proxy-mesh file through the stand-in render host: every voxel of
// a frame (or the preview alone) is loaded through DefMeshFile, turned into
// render geometry with the host's factory, placed in the world by its
// transform keys in the host's voxel scene (voxel_scene.h), and traced with
// primary rays of a pinhole camera framing the file's box (pinhole_camera.h).
// Rays go in 8x8 tiles, each one bunch, on a thread manager; a pixel is lit by a headlight
// (Lambert on the geometric normal) in the colour of its object from the
// file's object infos, and stays black where nothing is hit.
//
// Displacement (RenderOptions::displace): the triangles of still meshes are
// drawn as displaced triangles over the host's procedural source, its height
// `displaceAmount` times the radius of the file's bounding sphere, its
// features an eighth of that radius, and its grids cut into segments of
// about two pixels at the box's centre (never finer than for a picture 1024
// pixels high, so memory stays bounded whatever the picture's size). Grids
// that would still hold more than 4 Mi triangles in one voxel, or 16 Mi in
// the picture, are cut coarser (voxel_geometry.h): a damaged face cannot
// run the memory away.
//
// Memory that runs out while voxels are built or traced ends the rendering
// with "out of memory" as its reason.
#pragma once

#include "foundation/core/vecmath.h"
#include "platform/renderhost/camera_view.h"
#include "platform/renderhost/voxel_geometry.h"
#include "tools/pinhole_camera.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ZkUtils {
class ProgressCallback;
}

struct RenderOptions {
    int width = 640;
    int height = 480;
    ZkUtils::Vector direction{-0.5f, -0.4f, -1.0f}; // the camera looks along it
    int frame = 0;
    float time = 0.0f;          // > 0: moving geometry over [0, time], rays at time
    bool viewLevels = false;    // levels, point clouds and hair for the camera's view
    float distanceScale = 1.0f; // camera distances (point-cloud choice) times this
    int level = 0;              // > 0: this multiresolution level of every voxel (or its finest)
    bool previewOnly = false;
    int threads = 0;            // 0: the default thread count
    bool displace = false;      // still meshes as displaced triangles
    float displaceAmount = 0.0f; // height as a fraction of the bounding sphere's radius
    renderhost::DisplacementKind displaceSource = renderhost::DisplacementKind::Noise;
    renderhost::TracerKind tracer = renderhost::TracerKind::Embree;
};

struct RenderResult {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;   // rows top to bottom, three bytes a pixel
    int voxels = 0;             // voxels traced
    int64_t leftOut = 0;        // faces, strands or particles the host refused
    int64_t rays = 0;
    double traceSeconds = 0.0;  // wall time of the tracing alone
    std::string note;           // what the picture shows other than asked (a level the file lacks, a frame that holds nothing)
};

// The steps of a rendering, in order, as its progress names them.
constexpr const char* kStepReading = "reading";  // the file's tables and preview
constexpr const char* kStepVoxels = "reading voxels and making geometry";
constexpr const char* kStepScene = "building the scene";
constexpr const char* kStepTracing = "tracing";

// Renders `path`; false with the reason in `error` when the file cannot be
// opened, the frame does not exist or a voxel cannot be read; displacement
// is for still geometry only (`time` must be 0) and its amount must be a
// number from -1 to 1. Progress goes to `progress` (may be null) from the
// first moment, before the file is looked at, step by step (kStep*): each
// step is named (setStepName), counted (setTotal: 1 for reading and for the
// scene, the voxels drawn, the 8x8 tiles of the picture) and moved from 0
// to its total (setProgress) once it is done; a step that fails is left
// where it stopped.
bool renderMeshFile(const char* path, const RenderOptions& options, ZkUtils::ProgressCallback* progress,
                    RenderResult& result, std::string& error);

// The view the voxels of a picture taken with `camera` are read for (levels,
// point-cloud levels and hair with RenderOptions::viewLevels).
renderhost::CameraView cameraView(const PinholeCamera& camera, const RenderOptions& options);

// Writes an RGB image as PNG (through a temporary file beside the file that
// `path` or its symbolic link names, which it then replaces; a link to
// nothing is refused); false with the reason in `error`. The replacement
// passes the process's temporary-file gate (ReplacementPass,
// temporary_file_gate.h): an interrupt's clean-up that comes meanwhile lets
// it finish.
bool writePng(const char* path, const uint8_t* rgb, int width, int height, std::string& error);
