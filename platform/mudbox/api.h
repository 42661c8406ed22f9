// Symbol visibility of the host SDK stand-in.
//
// The SDK is one shared library loaded once per process: the host program and
// every plug-in it loads see the same class registry, kernel and type
// information. It is built with hidden visibility; every class that crosses
// the plug-in boundary (thrown, cast with dynamic_cast, derived from) is marked
// MUDBOX_API and has an out-of-line key function so that its vtable and
// typeinfo exist exactly once, in the SDK.
#pragma once

#define MUDBOX_API __attribute__((visibility("default")))
