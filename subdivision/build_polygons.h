// Rebuilding polygons from triangles joined by hidden edges.
//
// buildPolygons walks the triangles in order and groups them: a group runs
// on while some hidden edge met in it is still open (met once), so a
// triangle with three visible edges is a polygon of its own, two triangles
// sharing a hidden edge are a quadrangle and a fan of k triangles joined by
// k - 1 hidden edges is a polygon of k + 2 corners. The corner loop of a
// quadrangle is the first triangle's corners starting after its hidden edge,
// then the second triangle's remaining vertex; the loop of a larger polygon
// follows its visible edges from the first vertex of the first visible edge,
// in that triangle's winding. Polygons of three or more triangles take the
// mesh's n-gon start vertices one by one, in order, and are rotated to begin
// at theirs (a start vertex not on the loop, or a missing one, leaves the
// loop as it is).
//
// A group whose corners cannot be read as one simple polygon (a vertex with
// one or with three visible edges, a loop that closes early or runs long, a
// vertex index outside the mesh, a quadrangle whose triangles do not share
// its hidden edge) becomes one polygon per triangle; nothing is read past an
// array's end and no corner is ever -1.
//
// Reads getNumFaces, getFaces, getNumVertices, getNgonStartVertices and
// isEdgeVisible. The caller hands the new list to the mesh, which frees it
// with releasePolygonList. No triangles: an empty list.
#pragma once

#include "subdivision/mesh_info.h"

SubdivPolygonList buildPolygons(MeshInfoSubdiv& mesh);
