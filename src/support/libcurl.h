#pragma once

// libcurl, reached through a table of its functions that the program loads itself.
//
// Linked the usual way, libcurl and what it pulls in (OpenSSL, GnuTLS, nettle, LDAP, SASL,
// libssh2, librtmp…) cost about 20 ms of loading, relocation and library constructors
// before main, on the way to the first window, which needs none of it. The program starts
// the load on a thread of its own once its start-up is done (start_loading) and the first
// user waits for it only if it is not done by then (ready).
//
// Every path into libcurl asks ready() first and turns a failure into its own error; the
// calls below are valid only after ready() succeeded (they wait for the load as well and
// end the program with the load's error if it failed, which a path that asked first never
// sees).

#include <curl/curl.h>

#include <string>

#include "support/result.h"

namespace korvanel::libcurl {

// The file the dynamic loader would have looked for (the library's soname).
inline constexpr const char* library_name = "libcurl.so.4";

// The library's functions, each resolved once by name. dlsym gives the default version of
// each symbol, the one a link against the library records.
struct Functions {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_timeout) multi_timeout = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_dup) url_dup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// Loads the library `name` on the calling thread, resolves every function and runs its
// global set-up. A failure names the library and what went wrong (the file not found, a
// function missing, the set-up failing); the library is then left loaded or not, unused.
Result<Functions> load(const char* name);

// Starts loading libcurl on a background thread. Later calls do nothing.
void start_loading();

// Waits until libcurl is loaded (starting the load if nothing started it): ok, or the
// load's error. The outcome is kept: a failed load is not tried again.
Status ready();

// The loaded functions; see above.
const Functions& functions();

inline CURL* easy_init() { return functions().easy_init(); }
template <class T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
    return functions().easy_setopt(handle, option, value);
}
inline CURLcode easy_perform(CURL* handle) { return functions().easy_perform(handle); }
template <class T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T out) {
    return functions().easy_getinfo(handle, info, out);
}
inline void easy_reset(CURL* handle) { functions().easy_reset(handle); }
inline void easy_cleanup(CURL* handle) { functions().easy_cleanup(handle); }
inline const char* easy_strerror(CURLcode code) { return functions().easy_strerror(code); }
inline CURLM* multi_init() { return functions().multi_init(); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return functions().multi_add_handle(multi, easy); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) {
    return functions().multi_remove_handle(multi, easy);
}
inline CURLMcode multi_perform(CURLM* multi, int* running) { return functions().multi_perform(multi, running); }
inline CURLMsg* multi_info_read(CURLM* multi, int* left) { return functions().multi_info_read(multi, left); }
inline CURLMcode multi_timeout(CURLM* multi, long* timeout_ms) { return functions().multi_timeout(multi, timeout_ms); }
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* fds, unsigned count, int timeout_ms, int* ready_count) {
    return functions().multi_poll(multi, fds, count, timeout_ms, ready_count);
}
inline CURLMcode multi_cleanup(CURLM* multi) { return functions().multi_cleanup(multi); }
inline CURLSH* share_init() { return functions().share_init(); }
template <class T>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, T value) {
    return functions().share_setopt(share, option, value);
}
inline CURLSHcode share_cleanup(CURLSH* share) { return functions().share_cleanup(share); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return functions().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { functions().slist_free_all(list); }
inline CURLU* url() { return functions().url(); }
inline CURLU* url_dup(CURLU* url) { return functions().url_dup(url); }
inline CURLUcode url_set(CURLU* url, CURLUPart part, const char* text, unsigned flags) {
    return functions().url_set(url, part, text, flags);
}
inline CURLUcode url_get(CURLU* url, CURLUPart part, char** out, unsigned flags) {
    return functions().url_get(url, part, out, flags);
}
inline void url_cleanup(CURLU* url) { functions().url_cleanup(url); }
inline char* easy_escape(CURL* handle, const char* text, int length) {
    return functions().easy_escape(handle, text, length);
}
inline void free(void* data) { functions().free(data); }

}  // namespace korvanel::libcurl
