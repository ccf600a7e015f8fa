/*
 * Serves the page's files through a custom WebKit URI scheme. register_asset_scheme puts the
 * origin and the asset provider into a heap SchemeServer handed to WebKit with its deleter, and
 * marks the scheme secure. For each request serve checks the host, asks the provider for the path
 * and answers with a 200 response carrying the bytes, content type and optional
 * Content-Security-Policy header, or with a not-found error.
 */
#include "platform/gtk/asset_scheme.hpp"

#include <cstdio>
#include <exception>
#include <memory>

namespace quarvel {
namespace {

struct SchemeServer {
  std::string origin;
  AssetProvider assets;
};

// Every failure answers through here with G_IO_ERROR_NOT_FOUND: an unknown host, an answer the
// provider refused and a thrown exception.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, AssetResponse answer) {
  // The stream reads the answer's own bytes; no copy.
  auto* owned = new std::string(std::move(answer.bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  if (!answer.content_security_policy.empty()) {
    // The header is only added when the answer carries a policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here, after the request was finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* server = static_cast<const SchemeServer*>(data);
  try {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Only the page's own host; any other host of the scheme names nothing.
    if (!uri.starts_with(server->origin + "/")) return finish_not_found(request, "no such host");
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is served as "/".
    auto answer = server->assets(path != nullptr ? path : "/");
    if (!answer) return finish_not_found(request, answer.error());
    finish_with(request, std::move(*answer));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvel: serving the page failed: %s\n", error.what());
    finish_not_found(request, "the page could not be served");
  }
}

}  // namespace

std::string local_origin(const std::string& scheme) { return scheme + "://localhost"; }

void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, AssetProvider assets) {
  // The server is freed by the destroy callback given to WebKit, not here.
  auto* server = new SchemeServer{local_origin(scheme), std::move(assets)};
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve, server, [](gpointer data) { delete static_cast<SchemeServer*>(data); });
  // Secure, so the page is a secure context like a page served over TLS.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace quarvel
