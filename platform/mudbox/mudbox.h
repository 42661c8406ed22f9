// Everything of the host SDK stand-in.
#pragma once

#include "platform/mudbox/error.h"
#include "platform/mudbox/exporter.h"
#include "platform/mudbox/image.h"
#include "platform/mudbox/interface.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/matrix.h"
#include "platform/mudbox/node.h"
#include "platform/mudbox/scene.h"
