// The right column: Layers and Render at the top; Text Blocks and, for a
// user signed in to the image service, AI below.
import * as Tabs from "@radix-ui/react-tabs";
import { useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { useTranslation } from "react-i18next";
import { useCodexStatus } from "../api/codex";
import type { ScenePage } from "../api/types";
import { textNodes } from "../scene/sceneQuery";
import { AiTab } from "./AiTab";
import { LayersTab } from "./LayersTab";
import { RenderTab } from "./RenderTab";
import { TextBlocksTab } from "./TextBlocksTab";

export function SidePanels({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const [top, setTop] = useState("layers");
  const [bottom, setBottom] = useState("textBlocks");
  const signedIn = !!useCodexStatus().data?.signedIn;
  const lower = signedIn ? bottom : "textBlocks";
  return (
    <Group orientation="vertical" className="side-panels">
      <Panel id="side-top" defaultSize="42%" minSize="120px">
        <Tabs.Root className="panel-tabs" value={top} onValueChange={setTop}>
          <Tabs.List className="tab-list" aria-label={t("layers.title")}>
            <Tabs.Trigger className="tab" value="layers">
              {t("layers.title")}
            </Tabs.Trigger>
            <Tabs.Trigger className="tab" value="render">
              {t("panels.render")}
            </Tabs.Trigger>
          </Tabs.List>
          <Tabs.Content className="tab-body" value="layers">
            <LayersTab page={page} />
          </Tabs.Content>
          <Tabs.Content className="tab-body" value="render">
            <RenderTab page={page} />
          </Tabs.Content>
        </Tabs.Root>
      </Panel>
      <Separator className="resize-handle horizontal" />
      <Panel id="side-bottom" minSize="160px">
        <Tabs.Root className="panel-tabs" value={lower} onValueChange={setBottom}>
          {signedIn ? (
            <Tabs.List className="tab-list" aria-label={t("layers.textBlocks")}>
              <Tabs.Trigger className="tab" value="textBlocks">
                {t("layers.textBlocks")} <span className="tab-count">{textNodes(page).length}</span>
              </Tabs.Trigger>
              <Tabs.Trigger className="tab" value="ai">
                {t("panels.ai")}
              </Tabs.Trigger>
            </Tabs.List>
          ) : null}
          <Tabs.Content className="tab-body" value="textBlocks">
            <TextBlocksTab page={page} />
          </Tabs.Content>
          {signedIn && (
            <Tabs.Content className="tab-body" value="ai">
              <AiTab page={page} />
            </Tabs.Content>
          )}
        </Tabs.Root>
      </Panel>
    </Group>
  );
}
