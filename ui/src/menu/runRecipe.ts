// Runs a processing command: reads the configuration now, builds the
// request and starts the pipeline. Progress arrives through the event stream.
import { errorText } from "../api/errorText";
import i18n from "i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { queryClient, CONFIG_KEY } from "../api/queryClient";
import { showError, useEditorUi } from "../state/editorUi";
import { usePreferences } from "../state/preferences";
import { useSelection } from "../state/selection";
import { buildPipelineRequest, type RecipeId } from "./recipes";

export async function runRecipe(id: RecipeId) {
  try {
    const config = await queryClient.fetchQuery({ queryKey: CONFIG_KEY, queryFn: api.getConfig, staleTime: 0 });
    const preferences = usePreferences.getState();
    const ui = useEditorUi.getState();
    const request = buildPipelineRequest(id, {
      pipeline: config.pipeline,
      pageId: useSelection.getState().pageId,
      custom: preferences.customPipeline,
      targetLanguage: ui.selectedLanguage,
      systemPrompt: preferences.customSystemPrompt,
      defaultFont: preferences.defaultFont,
      readingOrder: ui.readingOrder,
    });
    if (!request) return;
    await api.startPipeline(request);
  } catch (error) {
    // A refused pipeline would otherwise end without a word.
    showError(i18n.t("errors.pipelineFailed", { message: errorText(messageOf(error)) }));
  }
}
