// The tab's CPU while the page waits for a target: connected, our protocol, a line
// that stays silent. Chrome's own task time (DevTools Performance metrics) over 10 s.
// Usage: node idle.mjs BUILD_DIR  (run.sh sets TARVEX_NODE_MODULES)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import * as h from '../../tests/web/harness.mjs';

const build = path.resolve(process.argv[2] || 'build');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-web-idle-'));
// A board that never speaks: a pty nobody writes to.
const silent = spawn('python3', ['-c', 'import os,pty,time\nm,s=pty.openpty()\nprint(os.ttyname(s),flush=True)\ntime.sleep(120)'],
                     { stdio: ['ignore', 'pipe', 'inherit'] });
const pty = await new Promise((r) => readline.createInterface({ input: silent.stdout }).once('line', r));
const relay = await h.startRelay({ pty }, work);
const server = await h.servePage(path.join(build, 'web'));
const browser = await h.launchChromium(h.playwright().chromium);
try {
  const { page } = await h.openPage(browser, `http://127.0.0.1:${server.address().port}/index.html`, relay.url);
  await page.click('#connect');
  await page.waitForSelector('body[data-phase="serving"]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const a = await metric();
  const seconds = 10;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = await metric();
  const task = b.TaskDuration - a.TaskDuration, script = b.ScriptDuration - a.ScriptDuration;
  console.log(`waiting for a target, ${seconds} s: the tab's tasks ${(task * 1000).toFixed(1)} ms ` +
              `(${(100 * task / seconds).toFixed(3)} % of a core), script ${(script * 1000).toFixed(1)} ms`);
} finally {
  await browser.close();
  server.close();
  await relay.stop();
  silent.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
