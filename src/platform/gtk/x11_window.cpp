// Kept apart because Xlib's headers define macros (Status, None, Bool) that would clash
// with the rest of the platform code.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace korvanel::platform::gtk {

unsigned long x11_window_id(GdkWindow* window) {
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

}  // namespace korvanel::platform::gtk
