// Files dropped onto the desktop window reach the page as the shell's
// drag-and-drop events (the window itself never loads them): with a project
// open, their page images are imported; on the welcome screen a project
// archive is imported (WelcomeScreen).
import { useEffect } from "react";
import { currentScene } from "../scene/sceneQuery";
import { importDroppedPages } from "../welcome/projectCommands";
import { shell, type DragDropEvent } from "./bridge";

// Calls `onDrop` with the paths of every drop while the component lives,
// and how many more the shell left out of it.
export function useFileDrops(onDrop: (paths: string[], leftOut: number) => void) {
  useEffect(() => {
    const bridge = shell();
    if (!bridge?.onDragDrop) return;
    return bridge.onDragDrop((event: DragDropEvent) => {
      if (event.type === "drop" && event.paths.length > 0) onDrop(event.paths, event.leftOut ?? 0);
    });
  }, [onDrop]);
}

const importIntoOpenProject = (paths: string[], leftOut: number) => {
  if (currentScene()) void importDroppedPages(paths, leftOut);
};

export function usePageFileDrops() {
  useFileDrops(importIntoOpenProject);
}
