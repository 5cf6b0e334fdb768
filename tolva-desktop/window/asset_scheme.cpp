// Serving the page's assets: gzip bytes kept in the executable, inflated as WebKit reads them.
#include "tolva-desktop/window/asset_scheme.hpp"

#include <gio/gio.h>

#include <string>

namespace tolva_desktop::window {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer host_ptr) {
  auto* host = static_cast<WindowHost*>(host_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetView* asset = host->asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page asset");
    webkit_uri_scheme_request_finish_error(request, error);
    // Finishing with an error does not take ownership of it, so it is freed here.
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for the whole process; the stream inflates them as read.
  GBytes* bytes = g_bytes_new_static(asset->gzip.data(), asset->gzip.size());
  GInputStream* raw = g_memory_input_stream_new_from_bytes(bytes);
  GZlibDecompressor* inflater = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* stream = g_converter_input_stream_new(raw, G_CONVERTER(inflater));
  // The length is given as -1, meaning unknown, because only the compressed size is at hand.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  // The C calls below need null-terminated text, which this copy provides.
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tolva://localhost");
  // The response takes ownership of the headers, which is why they are missing from the releases
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's own references; the request and the stream chain hold theirs
  // for as long as reading goes on.
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(inflater);
  g_object_unref(raw);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, WindowHost& host) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tolva");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tolva");
  // `host` is passed as a bare pointer with no destroy callback, and `serve` uses it on each
  // request.
  webkit_web_context_register_uri_scheme(context, "tolva", &serve, &host, nullptr);
}

}  // namespace tolva_desktop::window
