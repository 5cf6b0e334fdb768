// settings.svelte.js: what the settings dialog shows of the host (the agent CLI found or not, the
// current project, the agent profiles), the project's agent command, and the review engine's
// profile and model as typed until they are saved.
import { fromStore, get } from 'svelte/store';
import { toast } from '../activity.js';
import { agentCommands, hasOverride, profileCommand, resolve } from '../agentCommands.js';
import { invoke } from '../host.js';
import { actionError } from '../i18n.js';
import { lastComponent } from '../paths.js';
import { t } from '../stores.js';

export class Settings {
  #commands = fromStore(agentCommands);

  cliAvailable = $state(null); // null while checking
  project = $state(null);
  /** @type {import('../records.js').ClaudeProfile[]} */
  profiles = $state([]);
  // The two fields that wait for Save. Until the user edits them they follow the configuration,
  // which may arrive after the dialog opened, so a quick Save never clears a stored profile it had
  // not shown yet.
  profile = $state('');
  model = $state('');
  edited = $state(false);
  saving = $state(false);
  saveError = $state('');

  projectName = $derived(this.project ? lastComponent(this.project) : '');
  agentCommand = $derived(resolve(this.#commands.current, this.project));
  overridden = $derived(hasOverride(this.#commands.current, this.project));
  suggestions = $derived([
    ...new Set([...this.profiles.map((p) => profileCommand(p).command), 'codex', 'gemini', 'opencode']),
  ]);
  profileMissing = $derived(this.profile !== '' && !this.profiles.some((p) => p.id === this.profile));
  selectedProfile = $derived(this.profiles.find((p) => p.id === this.profile));

  load() {
    invoke('check_claude_code_available').then(
      (ok) => (this.cliAvailable = ok === true),
      () => (this.cliAvailable = false),
    );
    invoke('get_current_project').then(
      (p) => (this.project = typeof p === 'string' && p !== '' ? p : null),
      () => (this.project = null),
    );
    invoke('claude_profiles').then(
      (list) => (this.profiles = Array.isArray(list) ? list : []),
      () => (this.profiles = []),
    );
  }

  // The configuration's profile and model, unless the user has edited them.
  follow(config) {
    if (this.edited) return;
    this.profile = config?.claude_profile ?? '';
    this.model = config?.claude_model ?? '';
  }

  setAgentCommand(value) {
    agentCommands.set(this.project, value).catch((err) => {
      console.error('Failed to set agent command:', err);
      toast('error', actionError(get(t), 'settings.agentCommand', err));
    });
  }

  resetAgentCommand() {
    agentCommands.clear(this.project).catch((err) => {
      console.error('Failed to reset agent command:', err);
      toast('error', actionError(get(t), 'settings.agentCommandReset', err));
    });
  }

  // Hands the profile (null clears it) and the model, when one is typed, to `onSave`: whether
  // it kept them. A failure stays in the dialog.
  async save(onSave) {
    if (this.saving) return false;
    this.saving = true;
    this.saveError = '';
    const request = { profile: this.profile === '' ? null : this.profile };
    if (this.model.trim() !== '') request.model = this.model.trim();
    try {
      await onSave?.(request);
      return true;
    } catch (err) {
      console.error('Settings save error:', err);
      this.saveError = `Failed to save: ${err}`;
      return false;
    } finally {
      this.saving = false;
    }
  }
}
