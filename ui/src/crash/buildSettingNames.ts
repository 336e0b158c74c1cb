// The <meta> tags through which the build hands the page its settings
// (vite.config.ts writes them, crashReporting.ts reads them).
export const ENDPOINT_META = "velumi-crash-endpoint";
export const RELEASE_META = "velumi-release";
