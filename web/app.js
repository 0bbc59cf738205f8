// Dashboard script (placeholder until the full dashboard lands).
fetch('/api/status').then(r => r.json()).then(s => {
  document.getElementById('status-text').textContent = s.healthy ? 'Hazir' : 'Bagli degil';
}).catch(() => {});
