// The editing screen: navigator, canvas with its toolbar and status bar, side panels.
import { Group, Panel, Separator, useDefaultLayout } from "react-resizable-panels";
import { useTranslation } from "react-i18next";
import type { SceneState } from "../scene/sceneQuery";
import { ProcessingToolbar } from "../menu/ProcessingToolbar";
import { useEditorUi } from "../state/editorUi";
import { useSelection } from "../state/selection";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { CanvasView } from "./CanvasView";
import { JobStrip } from "./JobStrip";
import { Navigator } from "./Navigator";
import { StatusBar } from "./StatusBar";

export const LAYOUT_ID = "velumi-main-layout-v3";

export function Workspace({ state }: { state: SceneState }) {
  const { t } = useTranslation();
  const scene = state.scene!;
  const pageId = useSelection((s) => s.pageId);
  const showNavigator = useEditorUi((s) => s.showNavigator);
  const page = pageId ? scene.pages[pageId] : undefined;
  const layout = useDefaultLayout({ id: LAYOUT_ID, panelIds: ["left", "center", "right"], storage: localStorage });
  return (
    <div className="workspace-root">
      <JobStrip />
      <Group
        orientation="horizontal"
        id={LAYOUT_ID}
        defaultLayout={layout.defaultLayout}
        onLayoutChanged={layout.onLayoutChanged}
      >
        <Panel id="left" defaultSize="170px" minSize="160px" maxSize="250px" collapsible collapsedSize={0}>
          {showNavigator && <Navigator scene={scene} epoch={state.epoch} />}
        </Panel>
        <Separator className="resize-handle" />
        <Panel id="center" minSize="30%">
          <ErrorBoundary>
            <div className="center-column">
              <ProcessingToolbar />
              <CanvasView page={page} />
              <StatusBar page={page} />
            </div>
          </ErrorBoundary>
        </Panel>
        <Separator className="resize-handle" />
        <Panel id="right" defaultSize="300px" minSize="240px" maxSize="480px">
          <ErrorBoundary>
            <div className="column">
              <div className="column-head">{t("layers.title")}</div>
              <div className="side-placeholder">{t("workspace.sidePanelsSoon")}</div>
            </div>
          </ErrorBoundary>
        </Panel>
      </Group>
    </div>
  );
}
