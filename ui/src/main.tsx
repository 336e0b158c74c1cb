import { QueryClientProvider } from "@tanstack/react-query";
import * as Tooltip from "@radix-ui/react-tooltip";
import { StrictMode, useEffect, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { App, metaQuery } from "./App";
import { sceneQuery } from "./scene/sceneQuery";
import { projectsQuery } from "./welcome/WelcomeScreen";
import { queryClient } from "./api/queryClient";
import { startCrashReporting } from "./crash/crashReporting";
import { openEventStream } from "./events/eventStream";
import { initI18n } from "./locales/i18n";
import { applyTheme, useTheme, watchSystemTheme } from "./ui/theme";
import "./styles.css";

function ThemeProvider({ children }: { children: ReactNode }) {
  const theme = useTheme((s) => s.theme);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(watchSystemTheme, []);
  return children;
}

// Children render only after the first mount.
function ClientGate({ children }: { children: ReactNode }) {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return mounted ? children : null;
}

function Providers({ children }: { children: ReactNode }) {
  useEffect(() => {
    const stream = openEventStream();
    return stream.close;
  }, []);
  return (
    <QueryClientProvider client={queryClient}>
      <ThemeProvider>
        <ClientGate>
          <I18nextProvider i18n={initI18n()}>
            <Tooltip.Provider delayDuration={0}>{children}</Tooltip.Provider>
          </I18nextProvider>
        </ClientGate>
      </ThemeProvider>
    </QueryClientProvider>
  );
}

// First, so that an error of anything below reaches the crash reporter.
startCrashReporting();

// The first reads start while React is still mounting.
void queryClient.prefetchQuery(metaQuery);
void queryClient.prefetchQuery(sceneQuery);
void queryClient.prefetchQuery(projectsQuery);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Providers>
      <App />
    </Providers>
  </StrictMode>,
);
