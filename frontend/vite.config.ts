/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// Only `vite dev` gets a stand-in for the desktop bridge; the built page never contains it.
function devBridgeStub(): Plugin {
  return {
    name: "tarnwell-dev-bridge-stub",
    apply: "serve",
    transformIndexHtml: () => [
      {
        tag: "script",
        attrs: { type: "module", src: "/dev/stub.ts" },
        injectTo: "head-prepend",
      },
    ],
  };
}

export default defineConfig({
  plugins: [preact(), devBridgeStub()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? "";
          if (name.endsWith(".css")) return "assets/index.css";
          if (name.endsWith(".woff2")) return "assets/font.woff2";
          return "assets/[name][extname]";
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
