import { defineConfig } from '@playwright/test';

const port = Number(process.env.DESKTOP_WEB_PORT ?? 4517);

export default defineConfig({
  testDir: 'e2e',
  outputDir: process.env.DESKTOP_WEB_OUTPUT ?? 'test-results',
  timeout: 60_000,
  expect: { timeout: 10_000 },
  fullyParallel: true,
  workers: 2,
  forbidOnly: true,
  reporter: [['list']],
  use: {
    baseURL: `http://127.0.0.1:${port}`,
    browserName: 'chromium',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      // Playwright gives every launch a new, empty profile directory of its own.
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  webServer: {
    command: 'node e2e/server.mjs',
    url: `http://127.0.0.1:${port}/index.html`,
    reuseExistingServer: false,
    env: { DESKTOP_WEB_PORT: String(port) },
  },
});
