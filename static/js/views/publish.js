// Publishing a message as the administrator: topic, payload, QoS, retain, base64 and, under
// "advanced", the MQTT 5 properties. After a send the payload is cleared and the rest kept.

import { post } from '../api.js';
import { t, fmtInt } from '../i18n.js';
import { h, icon, field, toast, setText } from '../ui.js';

function mount(host, { errorText }) {
  const topic = h('input', { class: 'input mono', id: 'pub-topic', required: true, autocomplete: 'off', spellcheck: 'false', placeholder: 'sensors/room1/temp' });
  const payload = h('textarea', { class: 'input mono', id: 'pub-payload', rows: 6, spellcheck: 'false' });
  const qos = h('select', { class: 'input', id: 'pub-qos' }, [0, 1, 2].map((q) => h('option', { value: q }, `QoS ${q}`)));
  const retain = h('input', { type: 'checkbox', id: 'pub-retain' });
  const base64 = h('input', { type: 'checkbox', id: 'pub-base64' });
  const contentType = h('input', { class: 'input', id: 'pub-ctype', placeholder: 'application/json' });
  const expiry = h('input', { class: 'input num', id: 'pub-expiry', type: 'number', min: 0, max: 4294967295, value: '0', inputmode: 'numeric' });
  const responseTopic = h('input', { class: 'input mono', id: 'pub-response' });
  const props = h('div', { class: 'props' });
  const result = h('p', { class: 'result', role: 'status', 'aria-live': 'polite' });
  const send = h('button', { type: 'submit', class: 'btn btn-primary', id: 'pub-send' }, icon('publish'), h('span', null, t('publish.send')));

  function addProp(k = '', v = '') {
    const key = h('input', { class: 'input', placeholder: t('publish.key'), 'aria-label': t('publish.key'), value: k });
    const val = h('input', { class: 'input', placeholder: t('publish.value'), 'aria-label': t('publish.value'), value: v });
    const row = h('div', { class: 'prop-row' }, key, val,
      h('button', { type: 'button', class: 'btn btn-icon btn-ghost', title: t('common.remove'), 'aria-label': t('common.remove'), onclick: () => row.remove() }, icon('close')));
    props.append(row);
    key.focus();
  }

  const form = h('form', { class: 'card form', novalidate: true, onsubmit: submit },
    field(t('publish.topic'), topic),
    field(t('publish.payload'), payload),
    h('div', { class: 'form-row' },
      field(t('publish.qos'), qos),
      h('label', { class: 'check' }, retain, h('span', null, t('publish.retain'))),
      h('label', { class: 'check' }, base64, h('span', null, t('publish.base64')))),
    h('details', { class: 'advanced' },
      h('summary', null, t('publish.advanced')),
      h('div', { class: 'form-grid' },
        field(t('publish.contentType'), contentType),
        field(t('publish.expiry'), expiry, t('publish.expiryHint')),
        field(t('publish.responseTopic'), responseTopic)),
      h('div', { class: 'field' }, h('span', { class: 'field-label' }, t('publish.userProps')), props,
        h('button', { type: 'button', class: 'btn btn-small', onclick: () => addProp() }, icon('plus'), h('span', null, t('publish.addProp'))))),
    h('div', { class: 'form-actions' }, send, result));
  host.append(h('div', { class: 'narrow' }, form));

  async function submit(e) {
    e.preventDefault();
    setText(result, '');
    result.className = 'result';
    if (!topic.value.trim()) { setText(result, t('publish.needTopic')); result.classList.add('result-error'); topic.focus(); return; }
    const userProperties = [...props.querySelectorAll('.prop-row')].map((r) => {
      const [k, v] = r.querySelectorAll('input');
      return { key: k.value, value: v.value };
    }).filter((p) => p.key);
    const body = {
      topic: topic.value, payload: payload.value, qos: Number(qos.value), retain: retain.checked, base64: base64.checked,
      contentType: contentType.value, expiry: Math.max(0, Math.min(4294967295, Number(expiry.value) || 0)), responseTopic: responseTopic.value, userProperties,
    };
    send.disabled = true;
    try {
      const r = await post('/api/publish', body);
      setText(result, t('publish.matched', fmtInt(r.matched)));
      result.classList.add('result-ok');
      payload.value = '';
    } catch (ex) {
      setText(result, errorText(ex));
      result.classList.add('result-error');
      toast(errorText(ex), 'error');
    } finally {
      send.disabled = false;
    }
  }
  topic.focus();
  return {};
}

export default { mount };
