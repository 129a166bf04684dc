// A stand-in for navigator.serial, put in before the page loads. It follows the
// Web Serial API (requestPort, getPorts, open, readable, writable, setSignals,
// getSignals, close, getInfo, connected, the connect and disconnect events) and
// carries the line's bytes over a WebSocket to the relay that holds the simulated
// board's pty. The page sees only the standard API.
// With options.ports the relay serves a folder of ports that come and go (a USB board
// that re-enumerates): each new device is a new SerialPort; permission is kept per
// USB id, as the browser keeps it; requestPort needs a user gesture and picks the
// newest connected port its filters allow (or window.__choosePort(ports) picks).
(relayUrl, options = {}) => {
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');
  class StandInPort extends EventTarget {
    constructor(device = null, info = { usbVendorId: 0x1a86, usbProductId: 0x7523 }) {
      super();
      this.readable = null;
      this.writable = null;
      this.connected = true;
      this._ws = null;
      this._device = device;
      this._info = info;
    }
    getInfo() { return { ...this._info }; }
    async open(options) {
      if (!options || !Number.isInteger(options.baudRate) || options.baudRate <= 0) {
        throw new TypeError("Failed to execute 'open' on 'SerialPort': Required member is undefined.");
      }
      if (this._ws) throw new DOMException('The port is already open.', 'InvalidStateError');
      const ws = new WebSocket(relayUrl);
      ws.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new DOMException('Failed to open serial port.', 'NetworkError'));
      });
      if (!this.connected) throw new DOMException('Failed to open serial port.', 'NetworkError');
      ws.send(JSON.stringify({ open: true, baudRate: options.baudRate, ...(this._device ? { device: this._device } : {}) }));
      this._ws = ws;
      // As a port's driver buffers the line: what arrives while the page is busy
      // waits here and the next read takes all of it (up to bufferSize), rather than
      // one chunk per message the relay happened to send.
      const bufferSize = options.bufferSize || 255;
      let source = null, held = [], heldBytes = 0, wanted = null;
      const hand = () => {
        const chunk = new Uint8Array(Math.min(heldBytes, bufferSize));
        for (let at = 0; at < chunk.length;) {
          const part = held[0];
          const n = Math.min(part.length, chunk.length - at);
          chunk.set(part.subarray(0, n), at);
          at += n;
          if (n === part.length) held.shift();
          else held[0] = part.subarray(n);
        }
        heldBytes -= chunk.length;
        source.enqueue(chunk);
      };
      const fail = () => {
        if (wanted) wanted();
        try { source.error(lost()); } catch (_) { /* closed already */ }
      };
      this.readable = new ReadableStream({
        start: (c) => { source = c; },
        // Called while a read waits: answered now from what is held, or when bytes come.
        pull: () => {
          if (heldBytes > 0) return hand();
          return new Promise((resolve) => { wanted = resolve; });
        },
        cancel: () => { held = []; heldBytes = 0; if (wanted) wanted(); },
      }, { highWaterMark: 0 });
      ws.onmessage = (e) => {
        if (typeof e.data === 'string') {
          if (JSON.parse(e.data).gone) fail();
          return;
        }
        held.push(new Uint8Array(e.data));
        heldBytes += e.data.byteLength;
        if (wanted) {
          const done = wanted;
          wanted = null;
          try { hand(); } catch (_) { /* cancelled */ }
          done();
        }
      };
      ws.onclose = () => { if (this._ws === ws) fail(); };
      this.writable = new WritableStream({
        write: (chunk) => {
          if (ws.readyState !== WebSocket.OPEN) throw lost();
          ws.send(chunk);
          window.__serialWrites = (window.__serialWrites || 0) + 1;
        },
      });
    }
    async setSignals(signals) {
      if (!this._ws) throw new DOMException('The port is closed.', 'InvalidStateError');
      // An adapter without the modem lines (a test sets this).
      if (window.__refuseSignals) throw new DOMException('Failed to set control signals.', 'NetworkError');
      this._ws.send(JSON.stringify({ signals }));
      (window.__serialSignals = window.__serialSignals || []).push(signals);
    }
    async getSignals() {
      if (!this._ws) throw new DOMException('The port is closed.', 'InvalidStateError');
      return { dataCarrierDetect: false, clearToSend: false, ringIndicator: false, dataSetReady: false };
    }
    async close() {
      if (!this._ws) throw new DOMException('The port is already closed.', 'InvalidStateError');
      if ((this.readable && this.readable.locked) || (this.writable && this.writable.locked)) {
        throw new TypeError('Cannot close a port whose streams are locked.');
      }
      const ws = this._ws;
      this._ws = null;
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ close: true }));
      ws.close();
      this.readable = this.writable = null;
    }
  }
  const serial = new EventTarget();
  if (!options.ports) {
    const port = new StandInPort();
    let granted = false;
    serial.requestPort = async (options) => {
      window.__requestPortOptions = options || {};
      granted = true;
      return port;
    };
    serial.getPorts = async () => (granted ? [port] : []);
  } else {
    const ports = new Map();  // the relay's token of a device -> its port, while connected
    const grants = new Set();  // 'vid:pid'
    const idOf = (info) => info.usbVendorId + ':' + info.usbProductId;
    // The event reaches navigator.serial with the port as its target, as it bubbles there.
    const fire = (type, port) => {
      port.dispatchEvent(new Event(type));
      const e = new Event(type);
      Object.defineProperty(e, 'target', { get: () => port });
      serial.dispatchEvent(e);
    };
    const watch = new WebSocket(relayUrl);
    watch.onopen = () => watch.send(JSON.stringify({ watch: true }));
    watch.onmessage = (m) => {
      const listed = JSON.parse(m.data).ports;
      const now = new Set(listed.map((p) => p.token));
      for (const [token, port] of [...ports]) {
        if (now.has(token)) continue;
        ports.delete(token);
        port.connected = false;
        fire('disconnect', port);
      }
      for (const p of listed) {
        if (ports.has(p.token)) continue;
        const port = new StandInPort(p.device, { usbVendorId: p.usbVendorId, usbProductId: p.usbProductId });
        ports.set(p.token, port);
        // Only a page allowed to use the device hears of it.
        if (grants.has(idOf(port._info))) fire('connect', port);
      }
      window.__standInPorts = listed;
    };
    serial.requestPort = async (options) => {
      window.__requestPortOptions = options || {};
      if (!navigator.userActivation.isActive) {
        throw new DOMException("Failed to execute 'requestPort' on 'Serial': Must be handling a user gesture to " +
                               'show a permission request.', 'SecurityError');
      }
      const filters = (options && options.filters) || [];
      const offered = [...ports.values()].filter((p) => !filters.length || filters.some((f) =>
        (f.usbVendorId === undefined || f.usbVendorId === p._info.usbVendorId) &&
        (f.usbProductId === undefined || f.usbProductId === p._info.usbProductId)));
      const port = window.__choosePort ? window.__choosePort(offered) : offered[offered.length - 1];
      if (!port) throw new DOMException('No port selected by the user.', 'NotFoundError');
      grants.add(idOf(port._info));
      (window.__requested = window.__requested || []).push(port.getInfo());
      return port;
    };
    serial.getPorts = async () => [...ports.values()].filter((p) => grants.has(idOf(p._info)));
  }
  Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
}
