/// <reference types="vitest/config" />
import { defineConfig, type UserConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The host embeds whatever ../dist holds when it is built and serves it from
// nalvo://localhost/, so every asset is addressed from the root.
const srcDir = decodeURIComponent(new URL("./src", import.meta.url).pathname);

const page: UserConfig = {
  base: "/",
  resolve: {
    alias: { "@": srcDir },
  },
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // Monaco and its language workers are large by nature and only load on demand.
    chunkSizeWarningLimit: 8000,
  },
  worker: {
    format: "es",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Component tests render whole views; on a small or busy machine a render can
    // take seconds, which says nothing about the behaviour under test.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
};

// The bridge's script (src/bridge/inject.ts), built after the page into the
// same folder as dist/bridge.js: one classic script, not a module, because the
// host injects its text into the top frame before the page loads (as the gate
// in its own script world, with this run's key, and as the page's end in the
// page's), and never serves it. Left unminified, so that it reads in the
// inspector as it is written.
const bridge: UserConfig = {
  resolve: page.resolve,
  clearScreen: false,
  build: {
    outDir: "../dist",
    emptyOutDir: false,
    copyPublicDir: false,
    minify: false,
    lib: {
      entry: `${srcDir}/bridge/inject.ts`,
      formats: ["iife"],
      name: "nalvoBridge",
      fileName: () => "bridge.js",
    },
    // Strict as a module would be, although it runs as a classic script.
    rolldownOptions: { output: { strict: true } },
  },
};

export default defineConfig(({ mode }) => (mode === "bridge" ? bridge : page));
