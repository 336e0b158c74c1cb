// Files dropped onto the desktop window reach the page as the shell's
// drag-and-drop events (the window itself never loads them): with a project
// open, their page images are imported; on the welcome screen a project
// archive is imported (WelcomeScreen).
import { useEffect } from "react";
import { currentScene } from "../scene/sceneQuery";
import { importDroppedPages } from "../welcome/projectCommands";
import { shell, type DragDropEvent } from "./bridge";

// Calls `onDrop` with the paths of every drop while the component lives.
export function useFileDrops(onDrop: (paths: string[]) => void) {
  useEffect(() => {
    const bridge = shell();
    if (!bridge?.onDragDrop) return;
    return bridge.onDragDrop((event: DragDropEvent) => {
      if (event.type === "drop" && event.paths.length > 0) onDrop(event.paths);
    });
  }, [onDrop]);
}

const importIntoOpenProject = (paths: string[]) => {
  if (currentScene()) void importDroppedPages(paths);
};

export function usePageFileDrops() {
  useFileDrops(importIntoOpenProject);
}
