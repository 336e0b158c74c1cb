// The document root: menu bar, then the start screen, welcome or workspace.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { api } from "./api/client";
import { META_KEY } from "./api/queryClient";
import { MenuBar } from "./menu/MenuBar";
import { useScene } from "./scene/sceneQuery";
import { SettingsDialog } from "./settings/SettingsDialog";
import { ConfirmHost } from "./ui/ConfirmHost";
import { ErrorToast } from "./ui/ErrorToast";
import { UpdatePrompt } from "./updater/UpdatePrompt";
import { usePageFileDrops } from "./shell/useFileDrops";
import { ClosingNotice } from "./welcome/ClosingNotice";
import { StartScreen } from "./welcome/StartScreen";
import { WelcomeScreen } from "./welcome/WelcomeScreen";
import { Workspace } from "./workspace/Workspace";
import { installWorkspaceKeys } from "./workspace/shortcuts";

export const META_POLL_MS = 1_500;

// Polled every 1.5 s until the first success, then never re-read.
export const metaQuery = {
  queryKey: META_KEY,
  queryFn: api.getMeta,
  retry: false,
  staleTime: Infinity,
} as const;

function useMetaReady() {
  const meta = useQuery({
    ...metaQuery,
    refetchInterval: (query) => (query.state.data ? false : META_POLL_MS),
    refetchIntervalInBackground: true,
  });
  return !!meta.data;
}

function Screen() {
  const ready = useMetaReady();
  const scene = useScene();
  if (!ready) return <StartScreen />;
  if (!scene.data) return null;
  if (!scene.data.scene) return <WelcomeScreen />;
  return <Workspace state={scene.data} />;
}

export function App() {
  useEffect(installWorkspaceKeys, []);
  usePageFileDrops();
  return (
    <div className="app">
      <MenuBar />
      <div className="app-body">
        <Screen />
      </div>
      <SettingsDialog />
      <UpdatePrompt />
      <ConfirmHost />
      <ClosingNotice />
      <ErrorToast />
    </div>
  );
}
