// MQTT users of the internal list: enabled switch, access rules, password, create and delete.
// Every change disconnects the user's live clients on the server side.

import { get, post, patch, del, enc } from '../api.js';
import { t, fmtDateTime, fmtInt } from '../i18n.js';
import { h, icon, badge, keyedRows, emptyRow, confirmDialog, modal, toast, field, strengthMeter } from '../ui.js';

const ACCESS = ['readwrite', 'read', 'write'];

function rulesEditor(rules) {
  const list = h('div', { class: 'rules' });
  function add(rule = { filter: '', access: 'readwrite', allow: true }) {
    const filter = h('input', { class: 'input mono', placeholder: 'sensors/#', 'aria-label': t('users.filter'), value: rule.filter });
    const access = h('select', { class: 'input', 'aria-label': t('users.access') }, ACCESS.map((a) => h('option', { value: a }, t(`users.access_${a}`))));
    access.value = rule.access;
    const allow = h('select', { class: 'input', 'aria-label': t('users.effect') }, h('option', { value: '1' }, t('users.allow')), h('option', { value: '0' }, t('users.deny')));
    allow.value = rule.allow ? '1' : '0';
    const row = h('div', { class: 'rule-row' }, filter, access, allow,
      h('button', { type: 'button', class: 'btn btn-icon btn-ghost', title: t('common.remove'), 'aria-label': t('common.remove'), onclick: () => row.remove() }, icon('close')));
    list.append(row);
    return filter;
  }
  for (const r of rules) add(r);
  const el = h('div', { class: 'field' }, h('span', { class: 'field-label' }, t('users.rules')), list,
    h('p', { class: 'field-hint' }, t('users.rulesHint')),
    h('button', { type: 'button', class: 'btn btn-small', onclick: () => add().focus() }, icon('plus'), h('span', null, t('users.addRule'))));
  el.value = () => [...list.querySelectorAll('.rule-row')].map((r) => {
    const [f, a, al] = r.querySelectorAll('input, select');
    return { filter: f.value.trim(), access: a.value, allow: al.value === '1' };
  }).filter((r) => r.filter);
  return el;
}

function mount(host, { scope, errorText }) {
  const body = h('tbody');
  const count = h('span', { class: 'muted num' });
  host.append(h('div', { class: 'card' },
    h('div', { class: 'toolbar' },
      h('p', { class: 'muted toolbar-text' }, t('users.intro')), h('span', { class: 'spacer' }), count,
      h('button', { type: 'button', class: 'btn btn-primary', id: 'user-new', onclick: () => edit(null) }, icon('plus'), h('span', null, t('users.new')))),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('users.username')), h('th', null, t('users.enabled')), h('th', null, t('users.rules')), h('th', null, t('users.created')), h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
      body))));

  async function load() {
    try {
      const r = await get('/api/users');
      if (!scope.alive) return;
      const users = r.users || [];
      count.textContent = t('users.count', fmtInt(users.length));
      if (!users.length) { body._qylRows = null; body.replaceChildren(emptyRow(5, t('users.none'))); return; }
      if (!body._qylRows) body.replaceChildren();
      keyedRows(body, users, (u) => u.username, (u) => [
        h('td', { class: 'mono' }, u.username),
        h('td', null, h('label', { class: 'switch' },
          h('input', { type: 'checkbox', role: 'switch', checked: u.enabled, 'aria-label': t('users.enabledFor', u.username), onchange: (e) => setEnabled(u.username, e.target.checked, e.target) }),
          h('span', { class: 'switch-track', 'aria-hidden': 'true' }))),
        h('td', null, u.acl && u.acl.length ? h('span', { class: 'badges' }, u.acl.map((a) => badge(`${a.allow ? '' : '✕ '}${a.filter} · ${t(`users.access_${a.access}`)}`, a.allow ? 'neutral' : 'red'))) : h('span', { class: 'muted' }, t('users.noRules'))),
        h('td', null, fmtDateTime(u.created)),
        h('td', { class: 'actions' },
          h('button', { type: 'button', class: 'btn btn-icon btn-ghost', title: t('common.edit'), 'aria-label': `${t('common.edit')}: ${u.username}`, onclick: () => edit(u) }, icon('edit')),
          h('button', { type: 'button', class: 'btn btn-icon btn-ghost btn-danger-ghost', title: t('common.delete'), 'aria-label': `${t('common.delete')}: ${u.username}`, onclick: () => remove(u.username) }, icon('trash')))]);
    } catch (e) {
      if (scope.alive) { body._qylRows = null; body.replaceChildren(emptyRow(5, errorText(e))); }
    }
  }

  async function setEnabled(name, enabled, input) {
    try {
      await patch(`/api/users/${enc(name)}`, { enabled });
      toast(t(enabled ? 'users.enabledNow' : 'users.disabledNow', name), 'ok');
    } catch (e) {
      input.checked = !enabled;
      toast(errorText(e), 'error');
    }
    load();
  }

  function edit(user) {
    const creating = !user;
    const name = h('input', { class: 'input mono', id: 'user-name', autocomplete: 'off', spellcheck: 'false', value: user ? user.username : '', disabled: !creating });
    const pass = h('input', { class: 'input', id: 'user-password', type: 'password', autocomplete: 'new-password' });
    const enabled = h('input', { type: 'checkbox', id: 'user-enabled', checked: user ? user.enabled : true });
    const rules = rulesEditor(user ? user.acl || [] : [{ filter: '#', access: 'readwrite', allow: true }]);
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const body = h('form', { class: 'form', onsubmit: (e) => { e.preventDefault(); m.card.querySelector('[data-action="save"]').click(); } },
      field(t('users.username'), name),
      field(creating ? t('users.password') : t('users.newPassword'), pass, creating ? null : t('users.keepPassword')),
      strengthMeter(pass),
      h('label', { class: 'check' }, enabled, h('span', null, t('users.enabled'))),
      rules, error);
    const m = modal({
      title: creating ? t('users.new') : t('users.editTitle', user.username), body, wide: true,
      actions: [
        { label: t('common.cancel'), value: false },
        { label: t('common.save'), kind: 'primary', id: 'save', onclick: async () => {
          error.hidden = true;
          try {
            if (creating) await post('/api/users', { username: name.value.trim(), password: pass.value, enabled: enabled.checked, acl: rules.value() });
            else {
              const change = { enabled: enabled.checked, acl: rules.value() };
              if (pass.value) change.password = pass.value;
              await patch(`/api/users/${enc(user.username)}`, change);
            }
          } catch (e) {
            error.textContent = errorText(e);
            error.hidden = false;
            return false;
          }
          toast(t(creating ? 'users.createdNow' : 'users.saved', creating ? name.value.trim() : user.username), 'ok');
          load();
          return true;
        } },
      ],
    });
  }

  async function remove(name) {
    if (!(await confirmDialog(t('users.deleteTitle'), t('users.deleteText', name), { confirm: t('common.delete') }))) return;
    try {
      await del(`/api/users/${enc(name)}`);
      toast(t('users.deleted', name), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    load();
  }

  body.replaceChildren(emptyRow(5, t('common.loading')));
  load();
  return {};
}

export default { mount };
