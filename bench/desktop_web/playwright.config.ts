import { defineConfig } from '../../components/desktop/web/node_modules/@playwright/test/index.js';
import base from '../../components/desktop/web/playwright.config';

// The page-side benchmarks reuse the browser tests' browser and server.
export default defineConfig({ ...base, testDir: '.', testMatch: '*.bench.ts', workers: 1, timeout: 120_000, webServer: { ...base.webServer, cwd: '../../components/desktop/web' } as never });
