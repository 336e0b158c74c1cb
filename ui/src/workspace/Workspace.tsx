// The editing screen: navigator, canvas with its toolbar and status bar,
// side panels, and the operations overlay.
import { useEffect } from "react";
import { Group, Panel, Separator, useDefaultLayout, usePanelRef } from "react-resizable-panels";
import { useAutoRender } from "../scene/actions";
import type { SceneState } from "../scene/sceneQuery";
import { ProcessingToolbar } from "../menu/ProcessingToolbar";
import { OperationsOverlay } from "../panels/OperationsOverlay";
import { SidePanels } from "../panels/SidePanels";
import { useEditorUi } from "../state/editorUi";
import { forgetJobs } from "../state/jobs";
import { useSelection } from "../state/selection";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { CanvasView } from "./CanvasView";
import { Navigator } from "./Navigator";
import { StatusBar } from "./StatusBar";

export const LAYOUT_ID = "velumi-main-layout-v3";

export function Workspace({ state }: { state: SceneState }) {
  const scene = state.scene!;
  const pageId = useSelection((s) => s.pageId);
  const showNavigator = useEditorUi((s) => s.showNavigator);
  const page = pageId ? scene.pages[pageId] : undefined;
  const layout = useDefaultLayout({ id: LAYOUT_ID, panelIds: ["left", "center", "right"], storage: localStorage });
  const left = usePanelRef();
  const rendering = useAutoRender((s) => s.busy);

  // The rail's toggle collapses the navigator column; dragging it shut hides it.
  useEffect(() => {
    const panel = left.current;
    if (!panel) return;
    if (showNavigator && panel.isCollapsed()) panel.expand();
    if (!showNavigator && !panel.isCollapsed()) panel.collapse();
  }, [showNavigator]);

  // The workspace shows while a project is open: its jobs go with it.
  useEffect(() => forgetJobs, []);

  // A page that left the scene is no longer current.
  useEffect(() => {
    if (pageId && !scene.pages[pageId]) useSelection.getState().setPage(null);
  }, [scene, pageId]);

  return (
    <div className="workspace-root" data-auto-render={rendering ? "busy" : "idle"}>
      <Group
        orientation="horizontal"
        id={LAYOUT_ID}
        defaultLayout={layout.defaultLayout}
        onLayoutChanged={layout.onLayoutChanged}
      >
        <Panel
          id="left"
          panelRef={left}
          defaultSize="160px"
          minSize="160px"
          maxSize="250px"
          collapsible
          collapsedSize={0}
          onResize={(size) => {
            const collapsed = size.asPercentage === 0;
            if (collapsed === useEditorUi.getState().showNavigator) useEditorUi.getState().set({ showNavigator: !collapsed });
          }}
        >
          {showNavigator && (
            <ErrorBoundary column="navigator">
              <Navigator scene={scene} />
            </ErrorBoundary>
          )}
        </Panel>
        <Separator className="resize-handle" />
        <Panel id="center" minSize="30%">
          <ErrorBoundary column="workspace">
            <div className="center-column">
              <ProcessingToolbar />
              <CanvasView page={page} />
              <StatusBar page={page} />
              <OperationsOverlay />
            </div>
          </ErrorBoundary>
        </Panel>
        <Separator className="resize-handle" />
        <Panel id="right" defaultSize="280px" minSize="280px" maxSize="400px">
          <ErrorBoundary column="side panels">
            <div className="column side-column">
              <SidePanels page={page} />
            </div>
          </ErrorBoundary>
        </Panel>
      </Group>
    </div>
  );
}
