#pragma once

// Owning handles for GLib objects and strings, so that early returns cannot leak them.

#include <glib-object.h>
#include <memory>

namespace korvanel::platform::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace korvanel::platform::gtk
