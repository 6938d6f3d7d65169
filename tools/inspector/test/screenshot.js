// A picture of an inspector page in Debian's headless Chromium, 1280x800, with one instance
// selected (its panel open) and the view centred on it.
//   node screenshot.js PAGE.html KEY OUT.png [PIXELS_PER_UNIT]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

async function main() {
  const [page, key, out, scale] = process.argv.slice(2);
  if (!out) throw new Error('usage: node screenshot.js PAGE.html KEY OUT.png [PIXELS_PER_UNIT]');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cullkit-inspector-shot-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const tab = await browser.newPage();
    await tab.goto('file://' + path.resolve(page));
    await tab.waitForFunction(() => document.documentElement.dataset.ready, null, { timeout: 300000 });
    // The renderer's own picture, not the first one the script fills.
    await tab.waitForFunction(() => window.cullkitInspector.settled && window.cullkitInspector.gridReady(), null, { timeout: 300000 });
    await tab.fill('#search', key);
    await tab.press('#search', 'Enter');
    await tab.waitForFunction(([k]) => document.getElementById('panel').dataset.key === k, [key]);
    if (scale) {
      const hash = new URLSearchParams(await tab.evaluate(() => location.hash.slice(1)));
      const view = hash.get('view').split(',');
      view[2] = scale;
      hash.set('view', view.join(','));
      await tab.evaluate(([h]) => { location.hash = h; }, [hash.toString()]);
    }
    await tab.waitForTimeout(500);
    await tab.waitForFunction(() => window.cullkitInspector.settled, null, { timeout: 300000 });
    await tab.screenshot({ path: out });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.message); process.exit(1); });
