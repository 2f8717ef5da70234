/*
 * Builds the script that each page gets at document start from a JavaScript template whose @NAME@
 * placeholders are filled with the bridge key, the message channel name, the global API switch,
 * the message size limit and the two window function names. In the template, send writes every
 * message as text with the key first. invoke keeps each call's promise under a numeric id until
 * native code calls the answer function with the same page token and id. listen keeps its handlers
 * page-side, keyed by event name and the id the host returned. The event function parses the
 * payload for each of these handlers.
 */
#include "host/bridge/bridge_script.hpp"

#include "host/bridge/bridge_protocol.hpp"
#include "util/json.hpp"

namespace host::bridge {
namespace {

// Everything the page could reach later (JSON, the channel, Map, Promise) is captured before any
// page script runs, so a page that replaces a built-in cannot read the key out of a message.
// The key lives only in this closure; subframes get no copy of the script.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var KEY = @KEY@;
  var CHANNEL = @CHANNEL@;
  var WITH_API = @WITH_API@;
  var MAX_MESSAGE = @MAX_MESSAGE@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var charCodeAt = Function.prototype.call.bind(String.prototype.charCodeAt);
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var MapCtor = Map;
  var define = Object.defineProperty;
  var freeze = Object.freeze;

  var pageToken = (function () {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  })();
  var pending = new MapCtor();
  var nextId = 1;

  // The message is put together as text: an object carrying the key would reach any toJSON a
  // page script set on Object.prototype. Only strings and numbers, which stringify hands to no
  // page function, are written next to the key, and the key comes first, where native code looks
  // for it before reading anything else.
  function utf8Length(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = charCodeAt(text, i);
      n += c < 0x80 ? 1 : (c < 0x800 || (c >= 0xd800 && c <= 0xdfff)) ? 2 : 3;
    }
    return n;
  }

  function send(id, cmd, args) {
    var argsText = stringify(args === undefined ? {} : args);
    var rest = ',"cmd":' + stringify(String(cmd)) + (argsText === undefined ? '' : ',"args":' + stringify(argsText)) + '}';
    var head = '{"key":' + stringify(KEY) + ',"page":"' + pageToken + '","id":' + id;
    if (head.length + 3 * rest.length > MAX_MESSAGE && head.length + utf8Length(rest) > MAX_MESSAGE)
      throw 'invalid command call: the message is larger than ' + MAX_MESSAGE + ' bytes';
    post(head + rest);
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        send(id, cmd, args);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function answer(page, id, ok, text) {
    if (page !== pageToken) return;
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var value;
    try { value = parse(text); } catch (e) { value = text; }
    (ok ? entry.resolve : entry.reject)(value);
  }

  var listeners = new MapCtor();

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('the event handler must be a function');
    var name = String(event);
    return invoke('plugin:event|listen', { event: name, target: { kind: 'Any' } }).then(function (id) {
      var forEvent = listeners.get(name);
      if (!forEvent) { forEvent = new MapCtor(); listeners.set(name, forEvent); }
      forEvent.set(id, handler);
      var removed = false;
      return function unlisten() {
        if (removed) return;
        removed = true;
        forEvent.delete(id);
        invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    });
  }

  function dispatch(event, payloadText) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    forEvent.forEach(function (handler, id) {
      var payload;
      try { payload = parse(payloadText); } catch (e) { return; }
      try { handler({ event: event, payload: payload, id: id }); } catch (e) { console.error(e); }
    });
  }

  var hidden = { writable: false, configurable: false, enumerable: false };
  define(window, @ANSWER_FN@, Object.assign({ value: answer }, hidden));
  define(window, @EVENT_FN@, Object.assign({ value: dispatch }, hidden));
  // The message channel's reserved name: a page's top-level `let ipc` or `const ipc` clashes
  // with this non-configurable property and its whole script is refused.
  define(window, 'ipc', Object.assign({
    value: freeze({
      postMessage: function (message) {
        var m = typeof message === 'string' ? parse(message) : message;
        send(0, m && m.cmd, m && m.args);
      }
    })
  }, hidden));
  define(window, '__HOST_BRIDGE__', { value: freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: true });
  if (WITH_API) {
    define(window, '__HOST_API__', {
      value: { core: freeze({ invoke: invoke }), invoke: invoke, event: freeze({ listen: listen }) },
      writable: false, configurable: false, enumerable: true
    });
  }

  document.addEventListener('mousedown', function (e) {
    var target = e.target;
    if (e.button !== 0 || !target || typeof target.hasAttribute !== 'function') return;
    if (!target.hasAttribute('data-drag-region')) return;
    var cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {}).catch(function () {});
  });
})();
)JS";

// Replaces every occurrence of `placeholder` with `value` and resumes the search just past the
// inserted text, so the inserted value itself is not searched again by this call.
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // Example: "a@K@b@K@" with value "xy" finds at 1, becomes "axyb@K@", resumes at 3 and finds the
  // second one at 4.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

// The string values are JSON-quoted so that they land as JavaScript string literals, for example
// `var KEY = "…";`. The switch and the limit go in bare, as a literal and a number.
std::string bridge_script(std::string_view key, bool with_global_api) {
  std::string script(kScript);
  replace_all(script, "@KEY@", util::json_quote(key));
  replace_all(script, "@CHANNEL@", util::json_quote(kMessageChannel));
  // With false, the script's `if (WITH_API)` branch is skipped and only __HOST_BRIDGE__ and `ipc`
  // are defined on window.
  replace_all(script, "@WITH_API@", with_global_api ? "true" : "false");
  // The limit is checked in send without counting every message. Each UTF-16 unit takes at most 3
  // UTF-8 bytes, so the exact utf8Length walk runs only when 3 × the text length exceeds the
  // limit. Example: 'é' (0xE9) counts 2 bytes, and each half of a surrogate pair counts 2, making
  // 4 for the pair.
  replace_all(script, "@MAX_MESSAGE@", std::to_string(kMaxMessageBytes));
  replace_all(script, "@ANSWER_FN@", util::json_quote(kAnswerFunction));
  replace_all(script, "@EVENT_FN@", util::json_quote(kEventFunction));
  return script;
}

}  // namespace host::bridge
