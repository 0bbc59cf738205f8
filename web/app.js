// Operator dashboard: polls the bridge's status, follows its live log over a WebSocket and offers a
// reconnect of the device interface. Plain script, no build step: it is served as written.
'use strict';

(function () {
  const STATUS_POLL_MS = 3000;
  const WS_RETRY_MS = 2000;
  const MAX_LINES = 5000;
  const TRIM_LINES = 1000;
  const FOLLOW_DISTANCE_PX = 50;

  const $ = (id) => document.getElementById(id);
  const statusDot = $('status-dot');
  const statusText = $('status-text');
  const dllStatus = $('dll-status');
  const deviceHandle = $('device-handle');
  const connectionInfo = $('connection-info');
  const uptime = $('uptime');
  const reconnectButton = $('btn-reconnect');
  const clearButton = $('btn-clear');
  const wsIndicator = $('ws-indicator');
  const queueIndicator = $('queue-indicator');
  const logContainer = $('log-container');
  const logEmpty = $('log-empty');

  // The button's own children (icon and label), put back after the busy text.
  const reconnectContent = Array.from(reconnectButton.childNodes);

  const filled = (value) => typeof value === 'string' && value !== '';

  // ---- Status ----

  function formatUptime(totalSeconds) {
    const total = Math.floor(totalSeconds);
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const seconds = total % 60;
    return (hours > 0 ? hours + 'h ' : '') + minutes + 'm ' + seconds + 's';
  }

  function setValue(element, text, tone) {
    element.textContent = text;
    element.title = text;
    element.className = 'status-value value-' + tone;
  }

  function setHealth(state, text) {
    statusDot.className = 'status-dot ' + state;
    statusText.textContent = text;
    statusText.title = text;
  }

  function showStatus(s) {
    if (s.healthy === true) {
      setHealth('healthy', 'Hazir');
    } else if (s.dllLoaded === true) {
      setHealth('unhealthy', 'DLL yuklendi, cihaz bagli degil');
    } else {
      setHealth('error', filled(s.dllError) ? s.dllError : 'DLL yuklenemedi');
    }

    if (s.dllLoaded === true) {
      setValue(dllStatus, 'Yuklendi', 'ok');
    } else {
      setValue(dllStatus, 'Yuklenemedi', 'error');
    }

    setValue(deviceHandle, filled(s.deviceHandle) ? s.deviceHandle : '-', s.healthy === true ? 'ok' : 'secondary');

    if (s.healthy === true && filled(s.deviceHandle)) {
      setValue(connectionInfo, 'Bagli', 'ok');
    } else {
      setValue(connectionInfo, filled(s.initError) ? s.initError : 'Bagli degil', 'warn');
    }

    if (typeof s.uptime === 'number' && Number.isFinite(s.uptime) && s.uptime >= 0) {
      uptime.textContent = formatUptime(s.uptime);
    }
  }

  // Polls can overlap when the bridge is slow; only the newest one that answers is shown, so a late
  // answer never paints an older state over a newer one.
  let statusRequests = 0;
  let statusShown = 0;

  function refreshStatus() {
    const id = ++statusRequests;
    return fetch('/api/status', { cache: 'no-store' })
      .then((response) => {
        if (!response.ok) throw new Error('status ' + response.status);
        return response.json();
      })
      .then((s) => {
        if (s === null || typeof s !== 'object') throw new Error('not an object');
        if (id < statusShown) return;
        statusShown = id;
        showStatus(s);
      })
      .catch(() => {
        if (id < statusShown) return;
        statusShown = id;
        // The other fields keep their last values: they say what the bridge was doing when it went away.
        setHealth('error', 'Sunucuya baglanilamiyor');
      });
  }

  // ---- Device queue ----

  // "Kuyruk: 2 · FP3_Close 4,2 s": the calls waiting, then the call the register is busy with and for how long.
  function queueText(q) {
    let text = 'Kuyruk: ' + q.waiting;
    const running = q.running;
    if (running !== null && typeof running === 'object' && filled(running.export)) {
      const seconds = (Number(running.elapsedMs) || 0) / 1000;
      text += ' \u00b7 ' + running.export + ' ' + seconds.toFixed(1).replace('.', ',') + ' s';
    }
    return text;
  }

  let queueRequests = 0;
  let queueShown = 0;

  function refreshQueue() {
    const id = ++queueRequests;
    return fetch('/api/queue', { cache: 'no-store' })
      .then((response) => {
        if (!response.ok) throw new Error('queue ' + response.status);
        return response.json();
      })
      .then((q) => {
        if (q === null || typeof q !== 'object' || typeof q.waiting !== 'number') throw new Error('not a queue');
        if (id < queueShown) return;
        queueShown = id;
        const text = queueText(q);
        queueIndicator.textContent = text;
        queueIndicator.title = text;
        queueIndicator.className = 'queue-indicator' + (q.busy === true ? ' busy' : '');
      })
      .catch(() => {
        if (id < queueShown) return;
        queueShown = id;
        queueIndicator.textContent = 'Kuyruk: -';
        queueIndicator.className = 'queue-indicator';
      });
  }

  // ---- Live log ----

  let lineCount = 0;
  let autoScroll = true;

  // Lines come in bursts: every new connection gets up to 5000 replayed entries at once. Measuring the view
  // after each line would lay the whole log out again per line, so the jump to the bottom is made once per
  // frame, before the new lines are painted. Until then `shownHeight` is the height the operator still sees.
  let jumpPending = false;
  let shownHeight = 0;

  function jumpToBottomBeforePaint() {
    if (jumpPending) return;
    shownHeight = logContainer.scrollHeight;
    jumpPending = true;
    requestAnimationFrame(() => {
      jumpPending = false;
      if (autoScroll) logContainer.scrollTop = logContainer.scrollHeight;
    });
  }

  function appendEntry(entry) {
    jumpToBottomBeforePaint();
    logEmpty.hidden = true;

    const line = document.createElement('div');
    line.className = 'log-line ' + (filled(entry.level) ? entry.level : 'INF');

    const time = document.createElement('span');
    time.className = 'log-time';
    time.textContent = entry.time == null ? '' : String(entry.time);

    const message = document.createElement('span');
    message.className = 'log-message';
    // Log messages carry request bodies and device text: always plain text, never markup.
    message.textContent = entry.message == null ? '' : String(entry.message);

    line.append(time, message);
    logContainer.appendChild(line);

    if (++lineCount > MAX_LINES) {
      // The placeholder stays first; after it come the lines, oldest first.
      const oldest = document.createRange();
      oldest.setStartAfter(logEmpty);
      oldest.setEndAfter(logContainer.children[TRIM_LINES]);
      oldest.deleteContents();
      lineCount -= TRIM_LINES;
    }
  }

  function clearLog() {
    logContainer.replaceChildren(logEmpty);
    lineCount = 0;
    logEmpty.hidden = false;
  }

  logContainer.addEventListener('scroll', () => {
    // Lines not painted yet do not count: the operator scrolled in the log as it was on screen.
    const height = jumpPending ? shownHeight : logContainer.scrollHeight;
    autoScroll = height - logContainer.scrollTop - logContainer.clientHeight < FOLLOW_DISTANCE_PX;
  });

  function onLogMessage(event) {
    let entry;
    try {
      entry = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) return;
    appendEntry(entry);
  }

  let socket = null;
  let retryTimer = null;

  function setSocketState(state) {
    wsIndicator.className = 'ws-indicator ' + state;
  }

  // Every close leads to exactly one new attempt: an error is always followed by a close, so only the
  // close schedules, and never while an attempt is already waiting.
  function scheduleLogReconnect() {
    if (retryTimer !== null) return;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      connectLog();
    }, WS_RETRY_MS);
  }

  function connectLog() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let ws;
    try {
      ws = new WebSocket(scheme + '//' + location.host + '/ws/logs');
    } catch (e) {
      setSocketState('disconnected');
      scheduleLogReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (socket === ws) setSocketState('connected');
    };
    ws.onerror = () => {
      if (socket === ws) setSocketState('disconnected');
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      setSocketState('disconnected');
      scheduleLogReconnect();
    };
    ws.onmessage = (event) => {
      if (socket === ws) onLogMessage(event);
    };
  }

  // ---- Buttons ----

  reconnectButton.addEventListener('click', () => {
    reconnectButton.disabled = true;
    reconnectButton.replaceChildren('Baglaniyor...');
    // No body: the bridge then uses its default interface id and the payload from its connection file.
    fetch('/api/init', { method: 'POST' })
      .then((response) => response.json())
      .then(() => refreshStatus())
      .catch(() => {})
      .finally(() => {
        reconnectButton.replaceChildren(...reconnectContent);
        reconnectButton.disabled = false;
      });
  });

  clearButton.addEventListener('click', clearLog);

  // ---- Start ----

  connectLog();
  refreshStatus();
  refreshQueue();
  setInterval(() => {
    refreshStatus();
    refreshQueue();
  }, STATUS_POLL_MS);
})();
