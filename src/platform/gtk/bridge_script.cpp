#include "platform/gtk/bridge_script.h"

#include <fmt/format.h>

#include "json/json.h"

namespace ravel {

namespace {

// invoke(cmd, args) posts {"cmd", "args"} (or {"cmd", "raw": true} for a byte
// payload) as JSON text; the native side answers with {"ok": value} or
// {"err": value} as JSON text, which resolves or rejects the promise.
// listen(name, cb) calls cb(payload) for every event of that name and
// returns the function that stops listening.
constexpr std::string_view kBridge = R"JS((function () {
  "use strict";
  if (window.__RAVEL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.%HANDLER% : undefined;
  const listeners = new Map();

  function invoke(cmd, args) {
    if (!channel) return Promise.reject("the native bridge is not available");
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = JSON.stringify({ cmd: String(cmd), raw: true });
    } else {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    }
    return channel.postMessage(message).then(function (text) {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
      throw reply.err;
    });
  }

  function listen(name, callback) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(callback);
    return function () {
      const set = listeners.get(key);
      if (set) set.delete(callback);
    };
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of Array.from(set)) {
      try {
        callback(payload);
      } catch (err) {
        console.error(err);
      }
    }
  }

  Object.defineProperty(window, "__RAVEL__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      app: Object.freeze(%APP%),
      __deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view app_name, std::string_view app_version) {
    Json app = Json::object();
    app["name"] = std::string(app_name);
    app["version"] = std::string(app_version);
    std::string script(kBridge);
    replace_all(script, "%HANDLER%", kBridgeHandlerName);
    replace_all(script, "%APP%", dump_json(app));
    return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__RAVEL__ && window.__RAVEL__.__deliver({}, {});", dump_json(Json(std::string(event))),
                       payload_json);
}

}  // namespace ravel
