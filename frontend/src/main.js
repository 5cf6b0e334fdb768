import { mount } from 'svelte';
import App from './App.svelte';
import './lib/host.js';

mount(App, { target: document.getElementById('app') });
