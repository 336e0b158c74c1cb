// The Text Blocks tab: the reading order, then one card per text block in
// page order; at most one card is open and it follows the selection.
import { errorText } from "../api/errorText";
import * as Accordion from "@radix-ui/react-accordion";
import { useQuery } from "@tanstack/react-query";
import { ChevronDown, Languages, Trash2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { CONFIG_KEY, queryClient } from "../api/queryClient";
import { messageOf } from "../api/fetchApi";
import type { ScenePage, StartPipelineRequest } from "../api/types";
import { useCurrentLlm } from "../menu/LlmControl";
import { queueAutoRender } from "../scene/actions";
import { currentScene, invalidateScene, textNodes } from "../scene/sceneQuery";
import { showError, useEditorUi, type ReadingOrder } from "../state/editorUi";
import { runningJob, useJobs } from "../state/jobs";
import { usePreferences } from "../state/preferences";
import { useSelection } from "../state/selection";
import { SelectMenu } from "../ui/SelectMenu";
import { Tip } from "../ui/Tip";
import { removeNodes } from "../workspace/editing";
import { BlockText } from "./BlockText";
import { textOf } from "./renderStyle";

export const DEFAULT_TRANSLATOR = "llm";
export const DEFAULT_RENDERER = "velumi-renderer";

export async function setReadingOrder(pageId: string | null, order: ReadingOrder) {
  const ui = useEditorUi.getState();
  if (order === "custom" || !pageId) return ui.set({ readingOrder: order });
  try {
    await api.reorderTextNodes(pageId, order);
    await invalidateScene();
    useEditorUi.getState().set({ readingOrder: order });
  } catch (error) {
    console.error("[reorder] Failed to reorder text nodes:", error);
    showError(messageOf(error));
  }
}

// The request of a card's Generate: translate and render that block alone.
export function generateRequest(
  pipeline: { translator?: string | null; renderer?: string | null } | null | undefined,
  pageId: string,
  nodeId: string,
  context: { targetLanguage: string | null; systemPrompt: string | null; defaultFont: string | null; readingOrder: ReadingOrder },
): StartPipelineRequest {
  const request: StartPipelineRequest = {
    steps: [pipeline?.translator || DEFAULT_TRANSLATOR, pipeline?.renderer || DEFAULT_RENDERER],
    pages: [pageId],
    textNodeIds: [nodeId],
  };
  if (context.targetLanguage) request.targetLanguage = context.targetLanguage;
  if (context.systemPrompt) request.systemPrompt = context.systemPrompt;
  if (context.defaultFont) request.defaultFont = context.defaultFont;
  if (context.readingOrder !== "custom") request.readingOrder = context.readingOrder;
  return request;
}

async function generate(pageId: string, nodeId: string) {
  try {
    const config = await queryClient.fetchQuery({ queryKey: CONFIG_KEY, queryFn: api.getConfig, staleTime: 0 });
    const ui = useEditorUi.getState();
    const preferences = usePreferences.getState();
    await api.startPipeline(
      generateRequest(config.pipeline, pageId, nodeId, {
        targetLanguage: ui.selectedLanguage,
        systemPrompt: preferences.customSystemPrompt,
        defaultFont: preferences.defaultFont,
        readingOrder: ui.readingOrder,
      }),
    );
  } catch (error) {
    showError(errorText(messageOf(error)));
  }
}

async function deleteBlock(pageId: string, nodeId: string) {
  useSelection.getState().clearNodes();
  await removeNodes(currentScene(), pageId, [nodeId]);
  queueAutoRender(pageId);
}

export function TextBlocksTab({ page }: { page: ScenePage | undefined }) {
  const { t } = useTranslation();
  const selection = useSelection((s) => s.nodeIds);
  const readingOrder = useEditorUi((s) => s.readingOrder);
  const job = useJobs((s) => runningJob(s.jobs));
  const llm = useCurrentLlm();
  useQuery({ queryKey: CONFIG_KEY, queryFn: api.getConfig });
  if (!page) return <div className="panel-empty">{t("textBlocks.emptyPrompt")}</div>;
  const blocks = textNodes(page).map(({ node }) => node);
  const open = blocks.find((node) => selection.has(node.id))?.id ?? "";
  const canGenerate = llm.data?.status === "ready" && !job;

  return (
    <div className="text-blocks">
      <div className="blocks-head">
        <span className="blocks-title">{t("textBlocks.title", { count: blocks.length })}</span>
        <div className="blocks-order">
        <span className="order-label">{t("textBlocks.readingOrder")}:</span>
        <SelectMenu
          value={readingOrder}
          label={t("textBlocks.readingOrder")}
          options={[
            { value: "rtl", label: t("textBlocks.readingOrderRtl") },
            { value: "ltr", label: t("textBlocks.readingOrderLtr") },
            { value: "custom", label: t("textBlocks.readingOrderCustom") },
          ]}
          onValueChange={(value) => void setReadingOrder(page.id, value as ReadingOrder)}
          />
        </div>
      </div>
      {blocks.length === 0 ? (
        <div className="panel-empty">{t("textBlocks.none")}</div>
      ) : (
        <Accordion.Root
          type="single"
          collapsible
          value={open}
          className="block-cards"
          onValueChange={(value) => (value ? useSelection.getState().selectMany([value]) : useSelection.getState().clearNodes())}
        >
          {blocks.map((node, index) => {
            const data = textOf(node);
            const summary = data.translation || data.text || "";
            return (
              <Accordion.Item key={node.id} value={node.id} className={`block-card${selection.has(node.id) ? " selected" : ""}`} data-node={node.id}>
                <Accordion.Header asChild>
                  <div className="block-card-head">
                    <Accordion.Trigger
                      className="block-trigger"
                      onClick={(event) => {
                        if (!(event.shiftKey || event.ctrlKey || event.metaKey)) return;
                        event.preventDefault();
                        useSelection.getState().select(node.id, true);
                      }}
                    >
                      <span className="block-index">{index + 1}</span>
                      <span className={`badge${data.text ? " lit" : ""}`}>{t("textBlocks.ocrBadge")}</span>
                      <span className={`badge${data.translation ? " lit" : ""}`}>{t("textBlocks.translationBadge")}</span>
                      <span className={`block-summary${summary ? "" : " faint"}`}>{summary || t("textBlocks.emptySummary")}</span>
                      <ChevronDown size={14} className="chevron" />
                    </Accordion.Trigger>
                  </div>
                </Accordion.Header>
                <Accordion.Content className="block-card-body">
                  <BlockText
                    pageId={page.id}
                    nodeId={node.id}
                    field="text"
                    stored={data.text ?? ""}
                    label={t("textBlocks.ocrLabel")}
                    placeholder={t("textBlocks.addOcrPlaceholder")}
                  />
                  <BlockText
                    pageId={page.id}
                    nodeId={node.id}
                    field="translation"
                    stored={data.translation ?? ""}
                    label={t("textBlocks.translationLabel")}
                    placeholder={t("textBlocks.addTranslationPlaceholder")}
                  />
                  <div className="block-actions">
                    <Tip label={t("llm.generateTooltip")}>
                      <button className="btn small" disabled={!canGenerate} onClick={() => void generate(page.id, node.id)}>
                        <Languages size={13} />
                        {t("llm.generate")}
                      </button>
                    </Tip>
                    <span className="spacer" />
                    <button
                      className="btn small danger-ghost"
                      disabled={!!job}
                      aria-label={t("workspace.deleteBlock")}
                      onClick={() => void deleteBlock(page.id, node.id)}
                    >
                      <Trash2 size={13} />
                      {t("workspace.deleteBlock")}
                    </button>
                  </div>
                </Accordion.Content>
              </Accordion.Item>
            );
          })}
        </Accordion.Root>
      )}
    </div>
  );
}
