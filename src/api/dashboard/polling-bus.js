// The polling bus: one aggregate poll of /api/dashboard/poll every 2 s feeds most panels, a few
// tasks fetch their own URL; at most four requests of the bus run at once and a GET already in
// flight is shared instead of sent twice.
"use strict";

var PollingBus = (function () {
  var MAX_IN_FLIGHT = 4;
  var TICK_MS = 1000;
  var POLL_URL = "/api/dashboard/poll";
  var POLL_MIN_GAP_MS = 2000;
  var MAX_URL_TASKS_PER_TICK = 2;

  var running = 0;
  var queue = [];
  var inFlight = {};
  var tasks = {};
  var order = [];
  var activePage = "dashboard";
  var timer = null;
  var pollInFlight = false;
  var lastPollStart = -Infinity;
  var lastPollData = null;

  function fetchLimited(url, opts) {
    return new Promise(function (resolve, reject) {
      queue.push({ url: url, opts: opts, resolve: resolve, reject: reject });
      pump();
    });
  }

  function pump() {
    while (running < MAX_IN_FLIGHT && queue.length > 0) {
      var job = queue.shift();
      running++;
      var p;
      try {
        p = Promise.resolve(fetch(job.url, job.opts));
      } catch (e) {
        p = Promise.reject(e);
      }
      (function (job, p) {
        p.then(
          function (r) {
            running--;
            job.resolve(r);
            pump();
          },
          function (e) {
            running--;
            job.reject(e);
            pump();
          }
        );
      })(job, p);
    }
  }

  function fetchDeduped(url, opts) {
    var method = opts && opts.method ? String(opts.method).toUpperCase() : "GET";
    if (method !== "GET") return fetchLimited(url, opts);
    if (inFlight[url]) return inFlight[url];
    var p = fetchLimited(url, opts).then(
      function (r) {
        delete inFlight[url];
        return r;
      },
      function (e) {
        delete inFlight[url];
        throw e;
      }
    );
    inFlight[url] = p;
    return p;
  }

  // Several tasks sharing one answer each read its body: the body is read once per answer.
  var bodies = typeof WeakMap === "function" ? new WeakMap() : null;
  function readJSON(r) {
    if (bodies && bodies.has(r)) return bodies.get(r);
    var p = r.text().then(function (t) {
      return t ? JSON.parse(t) : null;
    });
    if (bodies) bodies.set(r, p);
    return p;
  }

  function register(id, options) {
    options = options || {};
    var pages = options.pages && options.pages.length ? options.pages.slice() : ["*"];
    if (!tasks[id]) order.push(id);
    tasks[id] = {
      id: id,
      url: options.url || null,
      intervalMs: options.intervalMs > 0 ? options.intervalMs : 30000,
      callback: options.callback || function () {},
      pages: pages,
      fromPoll: options.fromPoll || null,
      lastRun: 0,
      hasRun: false,
      paused: !!options.paused,
      enabled: options.enabled !== false,
    };
    return tasks[id];
  }

  function isActive(t) {
    if (!t.enabled || t.paused) return false;
    return t.pages.indexOf("*") >= 0 || t.pages.indexOf(activePage) >= 0;
  }

  function due(t, now) {
    return !t.hasRun || now - t.lastRun >= t.intervalMs;
  }

  function markRun(t, now) {
    t.lastRun = now;
    t.hasRun = true;
  }

  function call(t, value) {
    try {
      t.callback(value);
    } catch (e) {
      console.warn("PollingBus: Task " + t.id + " fehlgeschlagen:", e);
    }
  }

  function startPoll(now) {
    pollInFlight = true;
    lastPollStart = now;
    fetchDeduped(POLL_URL)
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        return readJSON(r);
      })
      .then(function (data) {
        pollInFlight = false;
        if (!data || typeof data !== "object") return;
        lastPollData = data;
        order.forEach(function (id) {
          var t = tasks[id];
          if (!t || !t.fromPoll || !isActive(t) || !due(t, now)) return;
          if (!Object.prototype.hasOwnProperty.call(data, t.fromPoll)) return;
          markRun(t, now);
          call(t, data[t.fromPoll]);
        });
      })
      .catch(function (e) {
        pollInFlight = false;
        console.warn("PollingBus: Poll fehlgeschlagen:", e && e.message ? e.message : e);
      });
  }

  function tick() {
    var now = Date.now();
    if (!pollInFlight && now - lastPollStart >= POLL_MIN_GAP_MS) startPoll(now);
    var ran = 0;
    for (var i = 0; i < order.length && ran < MAX_URL_TASKS_PER_TICK; i++) {
      var t = tasks[order[i]];
      if (!t || t.fromPoll || !isActive(t) || !due(t, now)) continue;
      markRun(t, now);
      ran++;
      if (t.url) {
        (function (t) {
          fetchDeduped(t.url)
            .then(readJSON)
            .then(function (data) {
              call(t, data);
            })
            .catch(function () {});
        })(t);
      } else {
        call(t, undefined);
      }
    }
  }

  function start() {
    if (timer !== null) return;
    tick();
    timer = setInterval(tick, TICK_MS);
  }

  function stop() {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
  }

  function trigger(id) {
    var t = tasks[id];
    if (t) {
      t.hasRun = false;
      t.lastRun = 0;
    }
  }

  return {
    fetchLimited: fetchLimited,
    fetchDeduped: fetchDeduped,
    register: register,
    setActivePage: function (name) {
      activePage = name;
    },
    getActivePage: function () {
      return activePage;
    },
    start: start,
    stop: stop,
    trigger: trigger,
    getLastPollData: function () {
      return lastPollData;
    },
  };
})();
