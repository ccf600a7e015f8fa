/*
 * Builds the bridge script by filling the origin and token markers of a fixed JavaScript template
 * with JSON string literals. The script returns at once on any origin but the local one; there it
 * captures postMessage, the JSON functions and the base64 decoders before page scripts run,
 * prefixes every message with the token, and unwraps a reply of the shape {ok}, {okBytes} or
 * {err}. Channels are numbered from 1 in the page and serialize as their id, so deliveries from
 * the core through __QUARVEL_DELIVER__ find them in a map. listen opens a channel, asks the core
 * for an event id, and closes the channel again when that call fails.
 */
#include "platform/gtk/bridge_script.hpp"

#include "common/json.hpp"

namespace quarvel {
namespace {

// @ORIGIN@ and @TOKEN@ are filled in as JSON string literals.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.location.origin !== @ORIGIN@) return;
  const token = @TOKEN@;
  // Taken before any page script runs, so the page cannot intercept them later.
  const handler = window.webkit.messageHandlers.quarvel;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const decodeBase64 = window.atob;
  // Four times faster than atob and a copy loop for a large answer, where the engine has it.
  const bytesFromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const define = Object.defineProperty;

  // A JSON text, or for bytes the object {okBytes: BASE64} as the core made it.
  function unwrap(reply) {
    const answer = typeof reply === 'object' && reply !== null ? reply : parse(reply);
    if ('ok' in answer) return answer.ok;
    if ('okBytes' in answer) {
      if (bytesFromBase64) return bytesFromBase64(answer.okBytes).buffer;
      const raw = decodeBase64(answer.okBytes);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return bytes.buffer;
    }
    throw answer.err;
  }

  // The token goes first, so the core can refuse a message before reading its JSON.
  function send(message) {
    return post(token + stringify(message)).then(unwrap);
  }

  function invoke(cmd, args) {
    return send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
  }

  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage;
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return this.id; }
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(message);
  }

  async function listen(event, callback) {
    const channel = new Channel((message) => callback(message));
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: channel.id });
    } catch (error) {
      channel.close();
      throw error;
    }
    return async () => {
      channel.close();
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  define(window, '__QUARVEL__', {
    value: Object.freeze({ invoke, listen, channel: (onmessage) => new Channel(onmessage) }),
  });
  define(window, '__QUARVEL_DELIVER__', { value: deliver });

  // The page's alert shows a native box and returns at once; confirm answers a promise.
  window.alert = (message) => {
    send({ kind: 'alert', text: message === undefined ? '' : String(message) }).catch(() => {});
  };
  window.confirm = (message) => send({ kind: 'confirm', text: message === undefined ? '' : String(message) });

  // A link click the page left alone, made with the primary button and without Alt or
  // Meta, on a link with target "_blank" (or any link with Ctrl or Shift held) goes to
  // the system's handler when it is an http, https, mailto or tel address.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    send({ kind: 'open', url: url.href }).catch(() => {});
  });
})();
)JS";

// Only the first occurrence is replaced, which is enough because each marker appears once in the
// template; a marker that is not found leaves the text as it was.
void replace_once(std::string& text, std::string_view marker, const std::string& value) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view local_origin) {
  std::string script(kScript);
  replace_once(script, "@ORIGIN@", write_json(Json(std::string(local_origin))));
  replace_once(script, "@TOKEN@", write_json(Json(std::string(token))));
  return script;
}

}  // namespace quarvel
