// The minimal front end: shows who we are and how the previous run ended
// (or a welcome on the first start), then tells the native side that the
// interface is ready.
(function () {
  "use strict";

  const bridge = window.__RAVEL__;
  const byId = (id) => document.getElementById(id);

  function log(level, message) {
    if (!bridge) return;
    bridge.invoke("plugin:log|log", { level, message }).catch(() => {});
  }

  async function showPreviousRun() {
    const status = byId("shutdown-status");
    try {
      // A first start has no previous run to report on.
      if (await bridge.invoke("was_first_start")) {
        status.textContent = "Welcome to Ravelthorn.";
        status.classList.add("welcome");
        log("info", "first start: no previous run");
        return;
      }
      const clean = await bridge.invoke("was_clean_shutdown");
      status.textContent = clean
        ? "The previous run shut down cleanly."
        : "The previous run did not shut down cleanly.";
      status.classList.add(clean ? "clean" : "unclean");
      log("info", `previous run shut down cleanly: ${clean}`);
    } catch (err) {
      status.textContent = `Could not read the previous run's state: ${err}`;
      log("warn", `was_clean_shutdown failed: ${err}`);
    }
  }

  async function start() {
    if (!bridge) {
      byId("shutdown-status").textContent = "The native bridge is not available.";
      return;
    }
    byId("app-name").textContent = bridge.app.name;
    byId("app-version").textContent = `Version ${bridge.app.version}`;

    // The native health check's liveness probe: a page that does not answer
    // is repainted, nudged and in the end reloaded as unresponsive.
    bridge.listen("wake-from-sleep", () => {
      bridge.invoke("wake_pong").catch((err) => log("warn", `wake_pong failed: ${err}`));
    });

    bridge.listen("open-update-modal", () => {
      const notice = byId("notice");
      notice.textContent = "No update is available for this build.";
      notice.hidden = false;
    });

    await showPreviousRun();
    try {
      await bridge.invoke("frontend_ready", { startupSessionRecoveryComplete: true });
    } catch (err) {
      log("error", `frontend_ready failed: ${err}`);
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
