/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The host embeds whatever ../dist holds when it is built and serves it from
// nalvo://localhost/, so every asset is addressed from the root.
const srcDir = decodeURIComponent(new URL("./src", import.meta.url).pathname);

export default defineConfig({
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
});
