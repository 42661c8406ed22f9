// Defines the class-descriptor pair of a Node class inside the SDK. The
// descriptor is made on first use (also during other libraries' static
// initialisation) and registers itself then.
#pragma once

#include "platform/mudbox/node.h"

#define MUDBOX_IMPLEMENT_CLASS(Cls, ParentCls, factory)                                                 \
    const ::mudbox::ClassDesc* Cls::StaticClass() {                                                     \
        static ::mudbox::ClassDesc desc(ParentCls::StaticClass(), ParentCls::StaticClass(), #Cls, #Cls, \
                                        factory, 0, 0);                                                 \
        return &desc;                                                                                   \
    }                                                                                                   \
    const ::mudbox::ClassDesc* Cls::ClassDescriptor() const {                                           \
        return StaticClass();                                                                           \
    }
