"use strict";
document.getElementById("app").textContent = "Zovuduv Dashboard";
