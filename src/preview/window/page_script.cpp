#include "preview/window/page_script.h"

#include <fmt/format.h>

#include "json/json.h"

namespace ravel::preview {

namespace {

// The script is a function body: it begins with the guard and returns early
// when the bridge is already installed in this document.
constexpr std::string_view kPageScript = R"ZQ(if (window.__ZQ_CONSOLE_BRIDGE) return;
window.__ZQ_CONSOLE_BRIDGE = true;
window.__ZQ_CONSOLE_BUFFER = [];
window.__ZQ_CONSOLE_LOG = [];
window.__ZQ_DRAWER_OPEN = false;
var MAX_ENTRIES = 500;
var TOOLBAR_HEIGHT = 36;
var LEVEL_COLORS = {error: '#f38ba8', warn: '#fab387', info: '#89b4fa', log: '#cdd6f4', debug: '#6c7086'};
var ACTION_PATHS = {screenshot: '/screenshot', open: '/open', close: '/close', console_to_chat: '/console-to-chat'};
var drawerHeight = 200;
var own = {};

function zqCallbackUrl(path) {
  if (window.__ZQ_CALLBACK_PORT === undefined || window.__ZQ_CALLBACK_PORT === null) return null;
  return 'http://127.0.0.1:' + window.__ZQ_CALLBACK_PORT + path;
}
function zqSendViaNavigation(action) {
  window.location.href = 'zq-ipc://action/' + action.action + '?data=' + encodeURIComponent(JSON.stringify(action)) +
    '&token=' + encodeURIComponent(window.__ZQ_PREVIEW_TOKEN || '');
}
function zqSendAction(action) {
  var path = ACTION_PATHS[action.action];
  var url = path ? zqCallbackUrl(path) : null;
  if (!url) { zqSendViaNavigation(action); return; }
  var headers = {'Content-Type': 'application/json'};
  if (window.__ZQ_PREVIEW_TOKEN) headers['x-ravelthorn-approval-token'] = window.__ZQ_PREVIEW_TOKEN;
  try {
    fetch(url, {method: 'POST', headers: headers, body: JSON.stringify(action)})
      .catch(function () { zqSendViaNavigation(action); });
  } catch (e) { zqSendViaNavigation(action); }
}

function serialise(arg) {
  if (arg === null) return 'null';
  if (arg === undefined) return 'undefined';
  if (arg instanceof Error) return arg.stack || arg.message || String(arg);
  if (typeof arg === 'object') {
    try { return JSON.stringify(arg, null, 2); } catch (e) { return String(arg); }
  }
  return String(arg);
}
function pushCapped(list, entry) {
  list.push(entry);
  while (list.length > MAX_ENTRIES) list.shift();
}
function capture(level, msg, withStack) {
  var entry = {level: level, ts: new Date().toISOString(), msg: msg, url: location.href};
  if (withStack) {
    var stack = new Error().stack;
    if (stack) entry.stack = stack;
  }
  pushCapped(window.__ZQ_CONSOLE_BUFFER, entry);
  pushCapped(window.__ZQ_CONSOLE_LOG, entry);
  updateBadge();
  if (window.__ZQ_DRAWER_OPEN) renderDrawer();
}
['log', 'warn', 'error', 'info', 'debug'].forEach(function (level) {
  var original = console[level];
  console[level] = function () {
    try {
      capture(level, Array.prototype.map.call(arguments, serialise).join(' '), level === 'error');
    } catch (e) {}
    if (original) return original.apply(console, arguments);
  };
});
window.addEventListener('error', function (ev) {
  var name = ev.error && ev.error.name ? ev.error.name + ': ' : '';
  capture('error', 'Uncaught ' + name + ev.message + ' at ' + ev.filename + ':' + ev.lineno + ':' + ev.colno, true);
});
window.addEventListener('unhandledrejection', function (ev) {
  var r = ev.reason;
  var text = r && r.message ? r.message : (r !== undefined && r !== null ? String(r) : 'unknown');
  capture('error', 'Unhandled Promise Rejection: ' + text, true);
});

function el(tag, style, text) {
  var e = document.createElement(tag);
  if (style) e.style.cssText = style;
  if (text !== undefined) e.textContent = text;
  return e;
}
var BUTTON = 'background:transparent;color:#cdd6f4;border:1px solid #45475a;border-radius:4px;' +
  'padding:2px 8px;margin:0 2px;cursor:pointer;font:12px system-ui,sans-serif;';
function button(label, title, onClick) {
  var b = el('button', BUTTON, label);
  if (title) b.title = title;
  b.addEventListener('click', function (ev) { ev.preventDefault(); onClick(); });
  return b;
}

var toolbar = el('div', 'position:fixed;top:0;left:0;right:0;height:' + TOOLBAR_HEIGHT + 'px;z-index:2147483646;' +
  'background:#1e1e2e;color:#cdd6f4;display:flex;align-items:center;padding:0 6px;box-sizing:border-box;' +
  'font:12px system-ui,sans-serif;user-select:none;-webkit-user-select:none;');
toolbar.id = '__zq_toolbar';
own.toolbar = toolbar;
toolbar.appendChild(button('\u2190', 'Back', function () { history.back(); }));
toolbar.appendChild(button('\u2192', 'Forward', function () { history.forward(); }));
toolbar.appendChild(button('\u21BB', 'Refresh', function () { location.reload(); }));
var urlField = el('input', 'flex:1;min-width:80px;margin:0 6px;background:#313244;color:#cdd6f4;' +
  'border:1px solid #45475a;border-radius:4px;padding:3px 6px;font:12px system-ui,sans-serif;');
urlField.value = location.href;
urlField.addEventListener('keydown', function (ev) {
  if (ev.key !== 'Enter') return;
  var text = urlField.value.trim();
  if (!text || text === location.href) return;
  if (!/^https?:\/\//i.test(text)) text = 'http://' + text;
  try {
    var parsed = new URL(text);
    if (parsed.protocol === 'http:' || parsed.protocol === 'https:') { location.href = parsed.href; return; }
  } catch (e) {}
  urlField.blur();
});
toolbar.appendChild(urlField);
function followAddress() { urlField.value = location.href; }
window.addEventListener('popstate', followAddress);
window.addEventListener('hashchange', followAddress);
['pushState', 'replaceState'].forEach(function (name) {
  var original = history[name];
  history[name] = function () {
    var result = original.apply(history, arguments);
    followAddress();
    return result;
  };
});
function preset(width) {
  var root = document.documentElement;
  if (width) { root.style.maxWidth = width + 'px'; root.style.margin = '0 auto'; }
  else { root.style.maxWidth = ''; root.style.margin = ''; }
}
toolbar.appendChild(button('Mobile', '375px', function () { preset(375); }));
toolbar.appendChild(button('Tablet', '768px', function () { preset(768); }));
toolbar.appendChild(button('Desktop', 'Full width', function () { preset(0); }));
toolbar.appendChild(button('\u2197', 'Open in Browser', function () {
  zqSendAction({action: 'open', url: location.href});
}));
toolbar.appendChild(button('\uD83D\uDCF7', 'Screenshot to Chat', function () { zqSendAction({action: 'screenshot'}); }));
var badge = button('\u2630', 'Toggle Console', function () { toggleDrawer(); });
toolbar.appendChild(badge);
toolbar.appendChild(button('\u2715', 'Close Preview', function () {
  zqSendAction({action: 'close'});
  window.close();
}));

function updateBadge() {
  var errors = 0, warnings = 0;
  window.__ZQ_CONSOLE_LOG.forEach(function (e) {
    if (e.level === 'error') errors++;
    else if (e.level === 'warn') warnings++;
  });
  var parts = ['\u2630'];
  if (errors > 0) parts.push('\u274C' + errors);
  if (warnings > 0) parts.push('\u26A0' + warnings);
  badge.textContent = parts.join(' ');
  badge.style.color = errors > 0 ? '#f38ba8' : (warnings > 0 ? '#fab387' : '#6c7086');
}

var style = el('style');
style.id = '__zq_toolbar_style';
own.style = style;
style.textContent = 'html{padding-top:' + TOOLBAR_HEIGHT + 'px !important;box-sizing:border-box !important;' +
  'scroll-padding-top:' + TOOLBAR_HEIGHT + 'px !important;}' +
  'body{margin-top:0 !important;max-height:calc(100vh - ' + TOOLBAR_HEIGHT + 'px) !important;}';

var drawer = el('div', 'position:fixed;left:0;right:0;bottom:0;height:' + drawerHeight + 'px;z-index:2147483646;' +
  'background:#181825;color:#cdd6f4;display:none;flex-direction:column;font:12px ui-monospace,monospace;' +
  'border-top:1px solid #45475a;');
drawer.id = '__zq_console_drawer';
own.drawer = drawer;
var handle = el('div', 'height:6px;cursor:ns-resize;background:#313244;');
drawer.appendChild(handle);
var header = el('div', 'display:flex;align-items:center;padding:2px 6px;background:#1e1e2e;');
header.appendChild(el('span', 'flex:1;font-weight:bold;', 'Console'));
header.appendChild(button('Clear', '', function () {
  window.__ZQ_CONSOLE_LOG = [];
  updateBadge();
  renderDrawer();
}));
header.appendChild(button('Copy All', '', function () {
  var text = window.__ZQ_CONSOLE_LOG.map(function (e) {
    return '[' + e.ts + '] [' + e.level.toUpperCase() + '] ' + e.msg;
  }).join('\n');
  try { navigator.clipboard.writeText(text).catch(function () {}); } catch (e) {}
}));
header.appendChild(button('Send to Chat', '', function () {
  var chosen = window.__ZQ_CONSOLE_LOG.filter(function (e) { return e.level === 'error' || e.level === 'warn'; });
  if (chosen.length === 0) chosen = window.__ZQ_CONSOLE_LOG;
  zqSendAction({action: 'console_to_chat', logs: chosen.map(function (e) {
    return '[' + e.level.toUpperCase() + '] ' + e.msg;
  }).join('\n')});
}));
var closeDrawer = button('\u2715', 'Close console', function () { toggleDrawer(false); });
header.appendChild(closeDrawer);
drawer.appendChild(header);
var list = el('div', 'flex:1;overflow:auto;padding:2px 6px;');
drawer.appendChild(list);

function renderDrawer() {
  list.textContent = '';
  window.__ZQ_CONSOLE_LOG.forEach(function (e) {
    var row = el('div', 'white-space:pre-wrap;color:' + (LEVEL_COLORS[e.level] || '#cdd6f4') + ';');
    var time = (e.ts || '').replace(/^.*T(\d\d:\d\d:\d\d).*$/, '$1');
    row.appendChild(el('span', 'color:#6c7086;margin-right:6px;', time));
    row.appendChild(el('span', 'margin-right:6px;', (e.level || '').slice(0, 3).toUpperCase()));
    row.appendChild(el('span', '', e.msg));
    if (e.level === 'error' && e.stack) {
      var trace = el('div', 'display:none;color:#6c7086;margin-left:16px;', e.stack);
      var toggle = el('span', 'cursor:pointer;margin-left:6px;', '\u25B6');
      toggle.title = 'Show stack trace';
      toggle.addEventListener('click', function () {
        var open = trace.style.display === 'none';
        trace.style.display = open ? 'block' : 'none';
        toggle.textContent = open ? '\u25BC' : '\u25B6';
      });
      row.appendChild(toggle);
      row.appendChild(trace);
    }
    list.appendChild(row);
  });
  list.scrollTop = list.scrollHeight;
}
function applyDrawer() {
  drawer.style.display = window.__ZQ_DRAWER_OPEN ? 'flex' : 'none';
  drawer.style.height = drawerHeight + 'px';
  if (document.body) document.body.style.paddingBottom = window.__ZQ_DRAWER_OPEN ? drawerHeight + 'px' : '';
}
function toggleDrawer(force) {
  window.__ZQ_DRAWER_OPEN = force === undefined ? !window.__ZQ_DRAWER_OPEN : force;
  applyDrawer();
  if (window.__ZQ_DRAWER_OPEN) renderDrawer();
}
handle.addEventListener('mousedown', function (down) {
  down.preventDefault();
  var startY = down.clientY, startHeight = drawerHeight;
  function move(ev) {
    var max = window.innerHeight - TOOLBAR_HEIGHT - 40;
    drawerHeight = Math.max(120, Math.min(max, startHeight + (startY - ev.clientY)));
    applyDrawer();
  }
  function up() {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
  }
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});
document.addEventListener('keydown', function (ev) {
  if ((ev.metaKey || ev.ctrlKey) && ev.shiftKey && (ev.key === 'C' || ev.key === 'c')) {
    ev.preventDefault();
    toggleDrawer();
  }
});

var moved = new WeakSet();
function isOwn(node) {
  return node === own.toolbar || node === own.drawer || node === own.style ||
    own.toolbar.contains(node) || own.drawer.contains(node);
}
function adjustFixed() {
  if (!document.body) return;
  var all = document.body.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var node = all[i];
    if (moved.has(node) || isOwn(node)) continue;
    var cs = getComputedStyle(node);
    if ((cs.position === 'fixed' || cs.position === 'sticky') && cs.top === '0px') {
      node.style.setProperty('top', TOOLBAR_HEIGHT + 'px', 'important');
      moved.add(node);
    }
  }
}
var rescan = null;
function watchMutations() {
  if (!document.body || typeof MutationObserver === 'undefined') return;
  new MutationObserver(function () {
    clearTimeout(rescan);
    rescan = setTimeout(adjustFixed, 200);
  }).observe(document.body, {childList: true, subtree: true});
}
function install() {
  if (!document.body) return false;
  (document.head || document.documentElement).appendChild(style);
  document.body.parentNode.insertBefore(toolbar, document.body);
  document.documentElement.appendChild(drawer);
  updateBadge();
  applyDrawer();
  if (document.readyState === 'complete') {
    setTimeout(function () { adjustFixed(); watchMutations(); }, 500);
  } else {
    window.addEventListener('load', function () {
      setTimeout(function () { adjustFixed(); watchMutations(); }, 500);
    });
  }
  return true;
}
if (!install()) document.addEventListener('DOMContentLoaded', install);
)ZQ";

}  // namespace

std::string_view preview_page_script() { return kPageScript; }

std::string preview_init_script(std::optional<std::uint16_t> port, std::string const& token) {
    std::string body = fmt::format("(function () {{\n{}\n}})();", kPageScript);
    // The token goes with every action, the navigations included.
    std::string const token_line = fmt::format("window.__ZQ_PREVIEW_TOKEN = {};\n", dump_json(Json(token)));
    if (!port) return token_line + body;
    return fmt::format("window.__ZQ_CALLBACK_PORT = {};\n{}{}", *port, token_line, body);
}

std::string preview_reinjection_script() {
    std::string body(kPageScript);
    if (body.starts_with(kPageScriptGuard)) body.erase(0, kPageScriptGuard.size());
    return fmt::format(
        "(function () {{\nif (!window.__ZQ_CONSOLE_BRIDGE_REINJECT) return;\n"
        "delete window.__ZQ_CONSOLE_BRIDGE_REINJECT;\n{}\n}})();",
        body);
}

}  // namespace ravel::preview
