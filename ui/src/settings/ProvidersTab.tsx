// API Keys: one collapsible section per provider of the model catalog, with
// its base URL and key.
import { useQuery } from "@tanstack/react-query";
import { ChevronRight } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { LLM_CATALOG_KEY } from "../api/queryClient";

const KEY_STORE_KEY = ["/api/v1/config/key-store"] as const;
import type { CatalogProvider } from "../api/types";
import { rememberSecret } from "../crash/personalData";
import { REDACTED, withKeyCleared, withProvider } from "./configPatch";
import { editConfigCopy, patchConfig, useConfigCopy } from "./configStore";
import { TabHead } from "./EnginesTab";

const DOT: Record<string, string> = { ready: "green", missing_configuration: "amber", discovery_failed: "red" };

function ProviderSection({ provider }: { provider: CatalogProvider }) {
  const { t } = useTranslation();
  const copy = useConfigCopy((s) => s.copy);
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState("");
  const stored = copy?.providers?.find((p) => p.id === provider.id);
  const keyStored = stored?.api_key === REDACTED;
  // Without a system keyring the server keeps keys until it stops.
  const keyStore = useQuery({ queryKey: KEY_STORE_KEY, queryFn: api.getKeyStore, retry: false });
  const keptInMemory = keyStore.data?.kind === "memory";
  if (!copy) return null;
  // The typed key stays in the field until the server has taken it.
  const saveKey = async () => {
    const typed = key.trim();
    if (!typed) return;
    // Whatever error its saving may bring, no crash report carries it.
    rememberSecret(typed);
    if (await patchConfig(withProvider(copy, provider.id, { api_key: typed }))) setKey("");
  };
  return (
    <div className="provider-section" data-provider={provider.id}>
      <button className="provider-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight size={14} className="chevron" />
        <span className={`status-dot ${DOT[provider.status] ?? "grey"}`} />
        {provider.name}
      </button>
      {open && (
        <div className="provider-body">
          {provider.error && <div className="provider-error">{provider.error}</div>}
          {provider.requiresBaseUrl && (
            <label className="block-field">
              <span className="field-label">Base URL</span>
              <input
                className="input"
                type="url"
                placeholder="http://127.0.0.1:11434/v1"
                value={stored?.base_url ?? ""}
                onChange={(event) =>
                  editConfigCopy(withProvider(copy, provider.id, { base_url: event.target.value || null }))
                }
                onBlur={() => void patchConfig(useConfigCopy.getState().copy ?? copy)}
              />
            </label>
          )}
          <label className="block-field">
            <span className="field-label">{t("settings.apiKey")}</span>
            <div className="row">
              <input
                className="input"
                type="password"
                value={key}
                placeholder={keyStored ? t("settings.apiKeyPlaceholderStored") : t("settings.apiKeyPlaceholderEmpty")}
                onChange={(event) => setKey(event.target.value)}
                onKeyDown={(event) => event.key === "Enter" && void saveKey()}
              />
              {key.trim() ? (
                <button className="btn primary" onClick={() => void saveKey()}>
                  {t("settings.apiKeySave")}
                </button>
              ) : keyStored ? (
                <button className="btn" onClick={() => void patchConfig(withKeyCleared(copy, provider.id))}>
                  {t("settings.apiKeyClear")}
                </button>
              ) : null}
            </div>
            {keptInMemory && <span className="hint key-store-note">{t("settings.apiKeyKeptInMemory")}</span>}
          </label>
        </div>
      )}
    </div>
  );
}

export function ProvidersTab() {
  const { t } = useTranslation();
  const catalog = useQuery({ queryKey: LLM_CATALOG_KEY, queryFn: api.getCatalog, retry: false });
  const providers = catalog.data?.providers ?? [];
  return (
    <>
      <TabHead title={t("settings.apiKeys")} description={t("settings.providersDescription")} />
      {providers.length === 0 ? (
        <div className="hint">{t("settings.loadingProviders")}</div>
      ) : (
        <div className="provider-list">
          {providers.map((provider) => (
            <ProviderSection key={provider.id} provider={provider} />
          ))}
        </div>
      )}
    </>
  );
}
