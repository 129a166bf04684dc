// What the browser tests and the benchmark share: the page served from the build,
// headless chromium with the serial stand-in, a simulated board behind the relay,
// the images the dumps are held to.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const standIn = fs.readFileSync(path.join(here, 'serial-standin.js'), 'utf8');
export const relayScript = path.join(here, 'relay.py');

// A child process whose stdout lines can be awaited.
export class Child {
  constructor(cmd, args, name, logDir) {
    this.name = name;
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    const err = fs.createWriteStream(path.join(logDir, name + '.err'));
    this.proc.stderr.pipe(err);
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) w();
    });
  }
  // The first stdout line that starts with prefix, from the start of the output.
  line(prefix, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.find((l) => l.startsWith(prefix));
        if (found !== undefined) {
          this.waiters = this.waiters.filter((w) => w !== check);
          clearTimeout(t);
          resolve(found);
        }
      };
      const t = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`${this.name}: no line "${prefix}" within ${timeoutMs} ms; had: ${this.lines.join(' | ')}`));
      }, timeoutMs);
      this.waiters.push(check);
      check();
    });
  }
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    return this.exited;
  }
}

// The build's page on 127.0.0.1, with the MIME type a .wasm needs.
export function servePage(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dir, path.normalize(name));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  // ws://HOST/relay/PORT reaches the relay on PORT through the page's own origin, as
  // the page's Content-Security-Policy lets it connect nowhere else.
  server.on('upgrade', (req, socket, head) => {
    const m = /^\/relay\/(\d+)$/.exec(req.url);
    if (!m) return socket.destroy();
    const upstream = net.connect(Number(m[1]), '127.0.0.1', () => {
      let request = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (let k = 0; k < req.rawHeaders.length; k += 2) request += `${req.rawHeaders[k]}: ${req.rawHeaders[k + 1]}\r\n`;
      upstream.write(request + '\r\n');
      if (head.length) upstream.write(head);
      socket.pipe(upstream).pipe(socket);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A relay's address as the page reaches it: through the page's server.
export function relayThroughPage(pageUrl, relayUrl) {
  return `ws://${new URL(pageUrl).host}/relay/${new URL(relayUrl).port}`;
}

// playwright-core from the folder the test set-up ran `npm ci` in.
export function playwright() {
  const dir = process.env.TARVEX_NODE_MODULES || path.join(here, 'node_modules');
  return createRequire(path.join(dir, 'x.js'))('playwright-core');
}

export async function launchChromium(chromium) {
  const exe = process.env.TARVEX_CHROMIUM || '/usr/bin/chromium';
  return chromium.launch({
    executablePath: exe,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// tarvex-avrsim with its PTY line read.
export async function startBoard(avrsim, args, outDir, logDir, name) {
  fs.mkdirSync(outDir, { recursive: true });
  const board = new Child(avrsim, [...args, '--out', outDir], name, logDir);
  board.outDir = outDir;
  board.pty = (await board.line('PTY ', 10000)).slice(4);
  return board;
}

// The virtual USB board (tarvex-target --board caterina), its ports links in dir, and
// a relay that serves that folder to the stand-in.
export async function startUsbBoard(target, dir, options, logDir) {
  fs.mkdirSync(dir, { recursive: true });
  const board = new Child(target, ['--board', 'caterina', '--port-dir', dir, '--out', path.join(dir, 'out'),
                                   '--timeout', '60', ...options], 'board', logDir);
  board.outDir = path.join(dir, 'out');
  const relay = new Child('python3', [relayScript, '--board-dir', dir], 'relay', logDir);
  relay.url = 'ws://127.0.0.1:' + (await relay.line('WS ', 5000)).slice(3);
  return { board, relay };
}

export async function startRelay(board, logDir, hostPty) {
  const relay = new Child('python3', [relayScript, '--board', board.pty, ...(hostPty ? ['--host-pty'] : [])],
                          'relay', logDir);
  if (hostPty) relay.hostPty = (await relay.line('HOSTPTY ', 5000)).slice(8);
  else relay.url = 'ws://127.0.0.1:' + (await relay.line('WS ', 5000)).slice(3);
  return relay;
}

// A page with the stand-in in place, its module loaded.
// standInOptions: { ports: true } for a relay that serves a folder of ports (--board-dir).
export async function openPage(browser, pageUrl, relayUrl, standInOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await context.addInitScript(`(${standIn})(${JSON.stringify(relayThroughPage(pageUrl, relayUrl))}, ` +
                              `${JSON.stringify(standInOptions)})`);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  watchPolicy(page);
  await page.goto(pageUrl);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });
  return { context, page };
}

// What Chromium refused under the page's Content-Security-Policy, as it logs it.
export function watchPolicy(page) {
  page.violations = [];
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy/i.test(m.text())) page.violations.push(m.text());
  });
}

export async function choose(page, { flash, eeprom, protocol = '0', baud = '115200', lock = null }) {
  if (flash) await page.setInputFiles('#flashFile', flash);
  await page.setChecked('#optFlash', Boolean(flash));
  if (eeprom) await page.setInputFiles('#eepromFile', eeprom);
  await page.setChecked('#optEeprom', Boolean(eeprom));
  await page.setChecked('#optLock', Boolean(lock));
  if (lock) {
    await page.selectOption('#lockApp', { index: lock[0] });
    await page.selectOption('#lockBoot', { index: lock[1] });
  }
  await page.selectOption('#protocol', protocol);
  await page.selectOption('#baud', baud);
}

export const messages = (page) => page.$$eval('#messages li', (lis) => lis.map((li) => li.textContent));

// --- images --------------------------------------------------------------------------

export function hexOf(data, base = 0) {
  let text = '';
  for (let at = 0; at < data.length; at += 16) {
    const n = Math.min(16, data.length - at);
    const addr = base + at;
    let sum = n + (addr >> 8) + (addr & 0xff);
    let line = ':' + hex2(n) + hex2(addr >> 8) + hex2(addr & 0xff) + '00';
    for (let i = 0; i < n; ++i) {
      line += hex2(data[at + i]);
      sum += data[at + i];
    }
    text += line + hex2((0x100 - (sum & 0xff)) & 0xff) + '\n';
  }
  return text + ':00000001FF\n';
}
const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// An application for a board of the STK500v1 kind: the first 20 bytes (where the
// wrapped bootloader bytes lay, and where the chip jumps on leaving) are RJMPs to a
// loop at 0x14, the rest data.
export function stk500Image(size, seed = 7) {
  const data = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; ++i) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    data[i] = (x >>> 16) & 0xff;
  }
  for (let word = 0; word < 10; ++word) {
    const rjmp = 0xc000 | (9 - word);
    data[2 * word] = rjmp & 0xff;
    data[2 * word + 1] = rjmp >> 8;
  }
  data[0x14] = 0xff;
  data[0x15] = 0xcf;
  return data;
}

export function firstDifference(got, want) {
  if (got.length !== want.length) return `size ${got.length} against ${want.length}`;
  for (let k = 0; k < got.length; ++k) {
    if (got[k] !== want[k]) return `first difference at 0x${k.toString(16)}: 0x${hex2(got[k])}, expected 0x${hex2(want[k])}`;
  }
  return null;
}

// The whole memory a board must hold: parts laid at their addresses, 0xFF between.
export function memoryOf(size, parts) {
  const m = new Uint8Array(size).fill(0xff);
  for (const [at, bytes] of parts) m.set(bytes, at);
  return m;
}
