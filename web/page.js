// The page: the port through Web Serial, the board session in the module. Bytes
// read from the port go to the module as they come; what it writes in one turn
// goes out in one write; its timer runs from the event loop, so a page waiting for
// a target does nothing at all.
'use strict';

// The window's rates, then the ones USB adapters take as well.
const RATES = [110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 250000, 500000, 1000000];
const DEFAULT_RATE = 115200;
// The adapters of the udev rule that ships with the package: offered first, not a limit.
const USB_FILTERS = [
  { usbVendorId: 0x0403, usbProductId: 0x6001 },  // FTDI FT232R
  { usbVendorId: 0x0403, usbProductId: 0x6015 },  // FTDI FT231X
  { usbVendorId: 0x1a86, usbProductId: 0x7523 },  // WCH CH340
  { usbVendorId: 0x10c4, usbProductId: 0xea60 },  // Silicon Labs CP210x
  { usbVendorId: 0x067b, usbProductId: 0x2303 },  // Prolific PL2303
  { usbVendorId: 0x2341 },                        // Arduino boards
];
const SETTINGS_KEY = 'tarvex.settings';

const $ = (id) => document.getElementById(id);
const ui = {
  flashFile: $('flashFile'), eepromFile: $('eepromFile'), flashLast: $('flashLast'), eepromLast: $('eepromLast'),
  optFlash: $('optFlash'), optEeprom: $('optEeprom'), optLock: $('optLock'), lockApp: $('lockApp'), lockBoot: $('lockBoot'),
  protocol: $('protocol'), baud: $('baud'), connect: $('connect'), connectAny: $('connectAny'),
  disconnect: $('disconnect'), nextBoard: $('nextBoard'), portState: $('portState'), served: $('served'), yield: $('yield'),
  bar: $('bar'), barText: $('barText'), rate: $('rate'), status: $('status'), messages: $('messages'),
  unsupported: $('unsupported'), notice: $('notice'), choosePort: $('choosePort'),
};

let M = null;        // the module
let session = 0;     // its link, which drives the session
let port = null, reader = null, writer = null;
let timer = 0, renderQueued = false, phase = 'closed', closing = false, reopening = false;

// --- choices kept between visits -------------------------------------------------

function loadSettings() {
  let text = null;
  try { text = localStorage.getItem(SETTINGS_KEY); } catch (e) { return {}; }
  if (text === null) return {};
  try {
    const s = JSON.parse(text);
    if (s && typeof s === 'object') return s;
    throw new Error('not an object');
  } catch (e) {
    // Kept aside, not thrown away: the defaults are used until the next choice.
    try { localStorage.setItem(SETTINGS_KEY + '.damaged', text); } catch (_) { /* full */ }
    addLocalMessage('The saved choices could not be read (' + e.message + '): the defaults are used');
    return {};
  }
}

function saveSettings() {
  const s = {
    protocol: ui.protocol.value, baud: Number(ui.baud.value),
    flash: ui.optFlash.checked, eeprom: ui.optEeprom.checked, lock: ui.optLock.checked,
    lockApp: ui.lockApp.selectedIndex, lockBoot: ui.lockBoot.selectedIndex,
    flashName: ui.flashLast.dataset.name || '', eepromName: ui.eepromLast.dataset.name || '',
  };
  try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(s)); } catch (e) { /* private mode: not kept */ }
}

function applySettings(s) {
  if ([...ui.protocol.options].some((o) => o.value === String(s.protocol))) ui.protocol.value = String(s.protocol);
  ui.baud.value = String(RATES.includes(s.baud) ? s.baud : DEFAULT_RATE);
  for (const [box, key] of [[ui.optFlash, 'flash'], [ui.optEeprom, 'eeprom'], [ui.optLock, 'lock']]) {
    if (typeof s[key] === 'boolean') box.checked = s[key];
  }
  for (const [select, key] of [[ui.lockApp, 'lockApp'], [ui.lockBoot, 'lockBoot']]) {
    if (Number.isInteger(s[key]) && s[key] >= 0 && s[key] < select.options.length) select.selectedIndex = s[key];
  }
  for (const [span, key] of [[ui.flashLast, 'flashName'], [ui.eepromLast, 'eepromName']]) {
    if (typeof s[key] === 'string' && s[key]) {
      span.dataset.name = s[key];
      span.textContent = 'Last time: ' + s[key] + ' (choose it again)';
    }
  }
}

// --- the module's outputs ----------------------------------------------------------

function addLocalMessage(text) {
  for (const li of ui.messages.querySelectorAll('li.current')) li.classList.remove('current');
  const li = document.createElement('li');
  li.textContent = text;
  li.className = 'current';
  ui.messages.appendChild(li);
  ui.messages.scrollTop = ui.messages.scrollHeight;
}

function queueRender() {
  if (renderQueued) return;
  renderQueued = true;
  setTimeout(render, 40);
}

// The page re-renders while bytes flow: what did not change is left alone, so that
// the browser has no style or layout to redo for it.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function render() {
  renderQueued = false;
  if (!session) return;
  const v = JSON.parse(M.UTF8ToString(M._tv_view(session)));
  phase = v.phase;
  if (v.cleared) ui.messages.textContent = '';
  if (v.messages.length) {
    for (const li of ui.messages.querySelectorAll('li.current')) li.classList.remove('current');
    const frag = document.createDocumentFragment();
    for (const text of v.messages) {
      const li = document.createElement('li');
      li.textContent = text;
      frag.appendChild(li);
    }
    frag.lastChild.className = 'current';
    ui.messages.appendChild(frag);
    ui.messages.scrollTop = ui.messages.scrollHeight;
  }
  ui.status.value = v.status;
  ui.status.classList.toggle('alert', !v.statusDefault);
  v.fields.forEach((text, k) => setText($('field' + k), text));
  // The bar stays where the transfer ended; the percentage text is the gauge's.
  const g = v.gauge;
  if (ui.bar.style.width !== v.bar + '%') ui.bar.style.width = v.bar + '%';
  setText(ui.barText, g.showText ? g.percent + '%' : '');
  // The session's figures: only what the target acknowledged, its rate and the time left.
  setText(ui.rate, v.progress ? v.progress.text : '');
  setText(ui.notice, v.notice);
  ui.notice.hidden = !v.notice;
  setText(ui.served, v.served ? (v.hostLed ? 'Boards programmed: ' : 'Targets served: ') + v.served : '');
  // Yield at a glance: the boards good and failed since the port was connected.
  setText(ui.yield, v.served + v.failed ? v.served + ' good, ' + v.failed + ' failed' : '');
  ui.nextBoard.hidden = !(v.phase === 'done' || v.phase === 'failed');
  const done = v.phase === 'done' || v.phase === 'failed';
  setText(ui.portState, v.phase === 'closed' ? 'Not connected'
    : 'Connected: ' + (done && v.verdict ? v.verdict : v.stage || 'opening'));
  // How the session last ended ('vanished', 'interrupted', ...), for whoever drives the page.
  if (v.ended) document.body.dataset.ended = v.ended.failure || 'none';
  else delete document.body.dataset.ended;
  document.body.dataset.phase = v.phase;
  document.body.dataset.served = String(v.served);
  document.body.dataset.failed = String(v.failed);
}

// --- bytes both ways -------------------------------------------------------------

function afterEngine() {
  // What the session wrote in this turn goes out as one write: two writes back
  // to back would cost the line a second trip through the browser for nothing.
  const n = M._tv_write_length(session);
  if (n > 0) {
    const p = M._tv_write_data(session);
    const answer = M.HEAPU8.slice(p, p + n);
    M._tv_pop_write(session);
    if (writer) writer.write(answer).catch((e) => lost(e));
  }
  const line = M._tv_take_pulse(session);
  if (line >= 0) pulseReset(line, M._tv_pulse_ms());
  const rate = M._tv_take_reopen(session);
  if (rate > 0) reopenAt(rate);
  armTimer(M._tv_next_timer_ms(session));
  queueRender();
}

// The session's next deadline; a timer already set for it stays, so that bytes
// arriving one by one do not clear and set a timer each.
let timerDue = 0;
function armTimer(ms) {
  if (ms < 0) {
    clearTimeout(timer);
    timer = 0;
    return;
  }
  const due = performance.now() + ms;
  if (timer && Math.abs(due - timerDue) < 1) return;
  clearTimeout(timer);
  timerDue = due;
  timer = setTimeout(() => { timer = 0; M._tv_timer(session); afterEngine(); }, ms);
}

// The reset pulse the session asked for (line 0: DTR, 1: RTS); the session's
// wait for the chip's start-up counts from its end.
async function pulseReset(line, ms) {
  const signal = line === 0 ? 'dataTerminalReady' : 'requestToSend';
  let why = '';
  try {
    await port.setSignals({ [signal]: true });
    await new Promise((r) => setTimeout(r, ms));
    await port.setSignals({ [signal]: false });
  } catch (e) {
    why = 'the port has no ' + (line === 0 ? 'DTR' : 'RTS') + ' line to pulse (' + (e && e.message ? e.message : e) + ')';
  }
  if (!port || closing) return;
  withString(why, (s) => M._tv_pulse_done(session, why ? 0 : 1, s));
  afterEngine();
}

// Auto's next rate: Web Serial sets a rate only as the port opens, so the port is
// closed and opened again at it (which also resets a board whose adapter raises DTR).
async function reopenAt(baud) {
  const p = port, r = reader, w = writer;
  reopening = true;
  let why = '';
  try {
    try { if (r) await r.cancel(); } catch (_) { /* gone */ }
    try { if (r) r.releaseLock(); } catch (_) { /* gone */ }
    try { if (w) w.releaseLock(); } catch (_) { /* gone */ }
    reader = writer = null;
    await p.close();
    // Closed long enough for DTR's drop to let a board's reset capacitor charge, so the
    // open's rise resets it.
    await new Promise((r) => setTimeout(r, 50));
    await p.open({ baudRate: baud });
    writer = p.writable.getWriter();
    reader = p.readable.getReader();
  } catch (e) {
    why = e && e.message ? e.message : String(e);
  }
  reopening = false;
  if (port !== p || closing) return;
  withString(why, (s) => M._tv_reopened(session, why ? 0 : 1, s));
  if (!why) readLoop(reader);
  afterEngine();
}

// One buffer in the module's memory for what is read, kept between reads.
let inBuffer = 0, inCapacity = 0;
function receive(bytes) {
  if (bytes.length > inCapacity) {
    if (inBuffer) M._tv_free(inBuffer);
    inCapacity = Math.max(bytes.length, 4096);
    inBuffer = M._tv_alloc(inCapacity);
  }
  M.HEAPU8.set(bytes, inBuffer);
  M._tv_receive(session, inBuffer, bytes.length);
  afterEngine();
}

async function readLoop(r) {
  try {
    for (;;) {
      const { value, done } = await r.read();
      if (done) break;
      if (value && value.length) receive(value);
    }
  } catch (e) {
    lost(e);
  }
}

function lost(e) {
  if (closing || reopening || !port) return;
  closeLink('The serial port is gone: ' + (e && e.message ? e.message : e));
}

async function closeLink(why) {
  if (!port || closing) return;
  closing = true;
  clearTimeout(timer);
  timer = 0;
  const p = port, r = reader, w = writer;
  port = reader = writer = null;
  withString(why || '', (s) => M._tv_close(session, s));
  try { if (r) await r.cancel(); } catch (_) { /* gone */ }
  try { if (r) r.releaseLock(); } catch (_) { /* gone */ }
  try { if (w) w.releaseLock(); } catch (_) { /* gone */ }
  try { await p.close(); } catch (_) { /* gone */ }
  closing = false;
  setConnected(false);
  render();
  if (why && sketch) awaitSketch();
}

// What the page itself could not do: in the messages and, in its error colour, on the status line.
function failed(text) {
  if (!session) {
    addLocalMessage(text);
    return;
  }
  withString(text, (s) => M._tv_failed(session, s));
  render();
}

function withString(text, fn) {
  const n = M.lengthBytesUTF8(text) + 1;
  const p = M._tv_alloc(n);
  M.stringToUTF8(text, p, n);
  try { return fn(p); } finally { M._tv_free(p); }
}

function setConnected(on) {
  ui.connect.disabled = on || !M;
  ui.connectAny.disabled = on || !M;
  ui.disconnect.disabled = !on;
  ui.protocol.disabled = on;
  ui.baud.disabled = on;
}

async function connect(withFilters) {
  let chosen;
  try {
    chosen = await navigator.serial.requestPort(withFilters ? { filters: USB_FILTERS } : {});
  } catch (e) {
    failed(withFilters ? 'No port chosen. Not listed? "Other port…" offers every serial port.'
                       : 'No port chosen.');
    return;
  }
  const protocol = Number(ui.protocol.value);
  if (M._tv_needs_touch(protocol)) await touchAndFollow(chosen);
  else await openAndServe(chosen);
}

async function openAndServe(chosen) {
  const baud = Number(ui.baud.value);
  try {
    await chosen.open({ baudRate: baud });
  } catch (e) {
    failed('Cannot open the port at ' + baud + ' baud: ' + e.message + ' (is another program or tab using it?)');
    return;
  }
  port = chosen;
  writer = port.writable.getWriter();
  reader = port.readable.getReader();
  sendOptions();
  setConnected(true);
  ui.notice.hidden = true;
  withString(portName(port), (name) => M._tv_open(session, Number(ui.protocol.value), baud, name));
  afterEngine();
  readLoop(reader);
}

// --- a USB board started by the 1200-baud touch (AVR109) ----------------------------

const FOLLOW_MS = 8000;  // the boards' bootloaders wait 8 s
const PROBE_MS = 400;    // a bootloader answers within milliseconds
let touching = false;    // from the probe until the bootloader's port is open
let sketch = null;       // the sketch's port's ids, to see it come back
let stopFollow = null;   // the operator's Disconnect while the board is followed

// Whether the board's bootloader answers on the port already: its sync, which writes nothing.
async function probe(p) {
  const baud = Number(ui.baud.value);
  try { await p.open({ baudRate: baud }); } catch (e) { return null; }
  const r = p.readable.getReader(), w = p.writable.getWriter();
  const n = M._tv_probe_begin(Number(ui.protocol.value));
  const request = M.HEAPU8.slice(M._tv_probe_bytes(), M._tv_probe_bytes() + n);
  let answered = false;
  const timeout = new Promise((resolve) => setTimeout(resolve, PROBE_MS));
  const reading = (async () => {
    try {
      await w.write(request);
      for (;;) {
        const { value, done } = await r.read();
        if (done) return;
        for (const b of value) if (M._tv_probe_take(b)) { answered = true; return; }
      }
    } catch (_) { /* gone, or cancelled */ }
  })();
  await Promise.race([reading, timeout]);
  try { await r.cancel(); } catch (_) { /* gone */ }
  r.releaseLock();
  w.releaseLock();
  try { await p.close(); } catch (_) { /* gone */ }
  return answered;
}

// Open at 1200 baud, DTR dropped, closed: the board's USB stack starts its bootloader.
async function touch(p) {
  try {
    await p.open({ baudRate: 1200 });
  } catch (e) {
    return e && e.message ? e.message : String(e);
  }
  try { await p.setSignals({ dataTerminalReady: false }); } catch (_) { /* no DTR: the close is the touch */ }
  try { await p.close(); } catch (_) { /* gone already */ }
  return '';
}

async function touchAndFollow(chosen) {
  touching = true;
  setConnected(true);
  ui.notice.hidden = true;
  const name = portName(chosen);
  sketch = chosen.getInfo ? chosen.getInfo() : {};
  const answered = await probe(chosen);
  if (answered !== false) {
    // Its bootloader is there already (a touch would be ignored), or the port did not
    // open: the open says why.
    touching = false;
    sketch = null;
    await openAndServe(chosen);
    if (!port) setConnected(false);
    return;
  }
  const before = new Set(await navigator.serial.getPorts());
  const why = await touch(chosen);
  withString(name, (n) => withString(why, (w) => M._tv_touched(session, n, w)));
  render();
  const found = await follow(chosen, before);
  ui.choosePort.hidden = true;
  touching = false;
  if (found === undefined) {  // Disconnect
    setConnected(false);
    render();
    return;
  }
  if (!found) {
    withString(name, (n) => M._tv_no_bootloader(session, n, FOLLOW_MS));
    setConnected(false);
    render();
    return;
  }
  const foundName = portName(found);
  withString(name, (a) => withString(foundName, (b) => M._tv_followed(session, a, b, foundName === name ? 1 : 0)));
  await openAndServe(found);
  if (!port) setConnected(false);
}

// A granted port that matches, as it connects or as getPorts() lists it, within the
// bootloader's window: resolves with it, or null when the window ran out. The returned
// stop() ends the watch at once (resolving with its argument).
function watchPorts(matches) {
  let stop;
  const found = new Promise((resolve) => {
    let done = false;
    const finish = (p) => {
      if (done) return;
      done = true;
      clearInterval(poll);
      clearTimeout(expiry);
      navigator.serial.removeEventListener('connect', onConnect);
      resolve(p);
    };
    stop = finish;
    const onConnect = (e) => { if (matches(e.target)) finish(e.target); };
    navigator.serial.addEventListener('connect', onConnect);
    const poll = setInterval(async () => {
      for (const p of await navigator.serial.getPorts()) if (matches(p)) return finish(p);
    }, 100);
    const expiry = setTimeout(() => finish(null), FOLLOW_MS);
  });
  return { found, stop };
}

// The bootloader's port: one already granted that appears, or the one the operator
// chooses (the browser asks only on a click), within the bootloader's window.
function follow(touched, before) {
  const watch = watchPorts((p) => p.connected !== false && !before.has(p));
  stopFollow = () => watch.stop(undefined);
  ui.choosePort.hidden = false;
  ui.choosePort.onclick = async () => {
    const ids = touched.getInfo ? touched.getInfo() : {};
    const filters = ids.usbVendorId !== undefined ? [{ usbVendorId: ids.usbVendorId }] : [];
    try {
      watch.stop(await navigator.serial.requestPort(filters.length ? { filters } : {}));
    } catch (_) { /* none chosen: the window still runs */ }
  };
  return watch.found.then((p) => {
    ui.choosePort.onclick = null;
    stopFollow = null;
    return p;
  });
}

// After the bootloader's port went with its board: the sketch's, when it is back.
function awaitSketch() {
  const ids = sketch;
  if (!ids || ids.usbVendorId === undefined) return;
  const same = (p) => {
    const i = p.getInfo ? p.getInfo() : {};
    return i.usbVendorId === ids.usbVendorId && i.usbProductId === ids.usbProductId && p.connected !== false;
  };
  watchPorts(same).found.then((p) => {
    if (!p) return;
    withString(portName(p), (n) => M._tv_sketch_back(session, n));
    render();
  });
}

// How the reports name the port: the browser gives no device name, only USB ids.
function portName(p) {
  const info = p.getInfo ? p.getInfo() : {};
  const hex = (n) => n.toString(16).padStart(4, '0');
  return info.usbVendorId !== undefined
    ? 'USB ' + hex(info.usbVendorId) + ':' + hex(info.usbProductId || 0) : 'serial port';
}

function sendOptions() {
  if (!session) return;
  M._tv_set_options(session, ui.optFlash.checked ? 1 : 0, ui.optEeprom.checked ? 1 : 0, ui.optLock.checked ? 1 : 0,
                    ui.lockApp.selectedIndex, ui.lockBoot.selectedIndex);
  saveSettings();
}

async function chooseFile(input, kind, last) {
  const file = input.files && input.files[0];
  if (!file) {
    M._tv_clear_file(session, kind);
    return;
  }
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    failed('Cannot read ' + file.name + ': ' + e.message);
    last.textContent = file.name + ': cannot be read';
    return;
  }
  // Read here, kept in the module's memory: the file goes nowhere else.
  const p = M._tv_alloc(bytes.length);
  M.HEAPU8.set(bytes, p);
  const usable = withString(file.name, (name) => M._tv_set_file(session, kind, name, p, bytes.length));
  M._tv_free(p);
  last.dataset.name = file.name;
  // Its size only when it can be used; otherwise the status line says why.
  last.textContent = usable ? file.name + ', ' + bytes.length + ' bytes' : file.name + ': cannot be used';
  saveSettings();
  afterEngine();
}

// --- start ----------------------------------------------------------------------

function unsupported() {
  if (!window.isSecureContext) {
    return 'Web Serial needs a secure context: open this page over https, or from localhost.';
  }
  if (!('serial' in navigator)) {
    return 'This browser has no Web Serial, which the page needs to reach the board. ' +
           'Use Chrome, Edge or Opera (version 89 or later) on Windows, macOS, Linux or ChromeOS; ' +
           'Firefox and Safari do not have it.';
  }
  return '';
}

async function start() {
  for (const r of RATES) ui.baud.add(new Option(r + 'bps', String(r)));
  ui.baud.value = String(DEFAULT_RATE);
  setConnected(false);
  const why = unsupported();
  if (why) {
    ui.unsupported.textContent = why;
    ui.unsupported.hidden = false;
  }
  try {
    M = await TarvexModule();
  } catch (e) {
    ui.unsupported.textContent = 'The page could not load its engine (tarvex.wasm): ' + e.message;
    ui.unsupported.hidden = false;
    return;
  }
  session = M._tv_create();
  for (const p of JSON.parse(M.UTF8ToString(M._tv_protocols()))) ui.protocol.add(new Option(p.label, String(p.value)));
  const items = JSON.parse(M.UTF8ToString(M._tv_lock_items()));
  for (const t of items.application) ui.lockApp.add(new Option(t));
  for (const t of items.bootLoader) ui.lockBoot.add(new Option(t));
  applySettings(loadSettings());
  sendOptions();
  for (const el of [ui.optFlash, ui.optEeprom, ui.optLock, ui.lockApp, ui.lockBoot]) el.addEventListener('change', sendOptions);
  for (const el of [ui.protocol, ui.baud]) el.addEventListener('change', saveSettings);
  ui.flashFile.addEventListener('change', () => chooseFile(ui.flashFile, 0, ui.flashLast));
  ui.eepromFile.addEventListener('change', () => chooseFile(ui.eepromFile, 1, ui.eepromLast));
  ui.connect.addEventListener('click', () => connect(true));
  ui.connectAny.addEventListener('click', () => connect(false));
  ui.disconnect.addEventListener('click', () => (stopFollow ? stopFollow() : closeLink('')));
  ui.nextBoard.addEventListener('click', () => { M._tv_next_board(session); afterEngine(); });
  setConnected(false);
  if (why) {
    ui.connect.disabled = ui.connectAny.disabled = true;
  } else {
    navigator.serial.addEventListener('disconnect', (e) => {
      if (port && e.target === port) lost(new Error('the adapter was unplugged'));
    });
  }
  render();
  document.body.dataset.ready = '1';
}

start();
