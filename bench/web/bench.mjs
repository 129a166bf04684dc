// The page against the command line, through the same relay to the same simulated
// boards: 16 KB into our bootloader on an ATmega32, 14 KB into Optiboot on an
// ATmega168. The figure that counts is the line's time, from its first byte to its
// last as the relay sees them: one clock at one place for both hosts, and none of
// what differs in kind before the first byte (a process starting, a page asking
// for its port, the DTR pulse). The whole runs and the turnarounds are printed too.
// The simulated chip runs as fast as it can unless --realtime, so the host's
// turnarounds weigh far more than on a real board; --realtime gives a real board's.
// Usage: node bench.mjs BUILD_DIR [RUNS] [--realtime]  (bench/web/run.sh sets up the rest)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as h from '../../tests/web/harness.mjs';

const args = process.argv.slice(2).filter((a) => a !== '--realtime');
const realtime = process.argv.includes('--realtime');
const build = path.resolve(args[0] || 'build');
const runs = Number(args[1] || 3);
const avrsim = path.join(build, 'tools/avrsim/tarvex-avrsim');
const cli = path.join(build, 'src/app/tarvex-cli');
const optiboot = '/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega168.hex';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-web-bench-'));

const random = (size) => {
  const data = new Uint8Array(size);
  let x = 12345;
  for (let i = 0; i < size; ++i) data[i] = (x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 24;
  return data;
};
const cases = [
  { name: 'our bootloader, ATmega32, 16 KB', image: random(16 * 1024), protocol: '0',
    sim: ['--mcu', 'atmega32', path.join(build, 'firmware/tarvex-boot-atmega32.elf')], cli: ['-n', '1'] },
  { name: 'Optiboot, ATmega168, 14 KB', image: h.stk500Image(14 * 1024), protocol: '1',
    sim: ['--mcu', 'atmega168', optiboot, '--external-reset', '--wrap-image'],
    cli: ['--protocol', 'stk500v1', '-p', 'm168'] },
];

const simArgs = (c) => [...c.sim, '--time-limit', '120', ...(realtime ? ['--realtime'] : [])];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function viaPage(browser, pageUrl, c, hex) {
  const board = await h.startBoard(avrsim, simArgs(c), path.join(work, 'board'), work, 'sim');
  const relay = await h.startRelay(board, work);
  const { context, page } = await h.openPage(browser, pageUrl, relay.url);
  await h.choose(page, { flash: hex, protocol: c.protocol });
  const done = c.protocol === '0' ? 'body[data-served="1"]' : 'body[data-phase="done"]';
  // Timed in the page, from the click to the result shown, so that the test driver's
  // own latency in seeing it is left out.
  await page.evaluate((shown) => {
    const now = () => performance.timeOrigin + performance.now();
    window.__bench = { click: 0, shown: 0 };
    document.getElementById('connect').addEventListener('click', () => { window.__bench.click = now(); }, { capture: true });
    new MutationObserver(() => {
      if (!window.__bench.shown && document.querySelector(shown)) window.__bench.shown = now();
    }).observe(document.body, { attributes: true });
  }, done + ', body[data-phase="failed"]');
  await page.click('#connect');
  await page.waitForSelector(done + ', body[data-phase="failed"]', { timeout: 120000 });
  const { click: start, shown: end } = await page.evaluate(() => window.__bench);
  const s = (end - start) / 1000;
  const failed = (await page.getAttribute('body', 'data-phase')) === 'failed';
  await context.close();
  const line = await lineTimes(relay);
  await relay.stop();
  await board.stop();
  if (failed) throw new Error(c.name + ': the page failed');
  return { whole: s, ...line, before: (line.firstMs - start) / 1000, after: (end - line.lastMs) / 1000 };
}

// What the relay measured on the line, the same for either host (relay.py's LINE).
async function lineTimes(relay) {
  const f = (await relay.line('LINE ', 5000)).split(' ').slice(1).map(Number);
  return { line: f[0], turns: f[1], hostMs: f[2], hostMeanMs: f[3], boardMs: f[4], firstMs: f[7] * 1000, lastMs: f[8] * 1000 };
}

async function viaCli(c, hex) {
  const board = await h.startBoard(avrsim, simArgs(c), path.join(work, 'board'), work, 'sim');
  const relay = await h.startRelay(board, work, true);
  const t0 = performance.now(), start = Date.now();
  const proc = spawn(cli, ['program', '-P', relay.hostPty, '-b', '115200', '-f', hex, ...c.cli], { stdio: 'pipe' });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((r) => proc.on('exit', r));
  const s = (performance.now() - t0) / 1000, end = Date.now();
  const line = await lineTimes(relay);
  await relay.stop();
  await board.stop();
  if (code !== 0) throw new Error(c.name + ': tarvex-cli exit ' + code + ': ' + out);
  return { whole: s, ...line, before: (line.firstMs - start) / 1000, after: (end - line.lastMs) / 1000 };
}

const server = await h.servePage(path.join(build, 'web'));
const pageUrl = `http://127.0.0.1:${server.address().port}/index.html`;
const browser = await h.launchChromium(h.playwright().chromium);
try {
  for (const c of cases) {
    const hex = path.join(work, 'image.hex');
    fs.writeFileSync(hex, h.hexOf(c.image));
    const page = [], cliRuns = [];
    for (let k = 0; k < runs; ++k) {
      cliRuns.push(await viaCli(c, hex));
      page.push(await viaPage(browser, pageUrl, c, hex));
    }
    const show = (what, key, digits = 3) => {
      const p = median(page.map((r) => r[key])), l = median(cliRuns.map((r) => r[key]));
      return `  ${what}: page ${page.map((r) => r[key].toFixed(digits)).join(' ')}, ` +
             `tarvex-cli ${cliRuns.map((r) => r[key].toFixed(digits)).join(' ')}; ` +
             `medians ${p.toFixed(digits)} / ${l.toFixed(digits)} = ${(p / l).toFixed(3)}`;
    };
    console.log(`${c.name}${realtime ? ', the chip in real time' : ''}:`);
    console.log(show('first byte to last on the line, s (goal <= 1.05)', 'line'));
    console.log(show('whole run, s (page: Connect to the result shown; tarvex-cli: its process)', 'whole'));
    console.log(show('  of it before the first byte, s', 'before'));
    console.log(show('  of it after the last byte, s', 'after'));
    console.log(show('turnaround at the host, median ms', 'hostMs'));
    console.log(show('turnaround at the host, mean ms', 'hostMeanMs'));
    console.log(show('turnaround at the board, median ms', 'boardMs'));
    console.log(`  turnarounds: page ${page.map((r) => r.turns).join(' ')}, tarvex-cli ${cliRuns.map((r) => r.turns).join(' ')}`);
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
