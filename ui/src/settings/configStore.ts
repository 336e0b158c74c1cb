// The settings dialog's local copy of the configuration, and the patches
// built from it. A refused patch is shown and the copy goes back to the
// server's, so the dialog never shows a setting the server does not hold.
import { create } from "zustand";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { CONFIG_KEY, LLM_CATALOG_KEY, queryClient } from "../api/queryClient";
import { showError } from "../state/editorUi";
import { buildConfigPatch, type ConfigCopy } from "./configPatch";

export const useConfigCopy = create<{ copy: ConfigCopy | null; failed: boolean }>()(() => ({ copy: null, failed: false }));

export async function readConfigCopy() {
  try {
    const config = (await api.getConfig()) as ConfigCopy;
    useConfigCopy.setState({ copy: config, failed: false });
  } catch {
    useConfigCopy.setState({ copy: null, failed: true });
  }
}

export const editConfigCopy = (copy: ConfigCopy) => useConfigCopy.setState({ copy });

// Sends `next` whole. Resolves whether the server took it.
export async function patchConfig(next: ConfigCopy, options: { quiet?: boolean } = {}): Promise<boolean> {
  useConfigCopy.setState({ copy: next });
  try {
    const reply = (await api.patchConfig(buildConfigPatch(next))) as ConfigCopy;
    useConfigCopy.setState({ copy: reply });
    queryClient.setQueryData(CONFIG_KEY, reply);
    void queryClient.invalidateQueries({ queryKey: LLM_CATALOG_KEY });
    return true;
  } catch (error) {
    if (!options.quiet) showError(messageOf(error));
    await readConfigCopy();
    return false;
  }
}
