console.log("end-to-end tests: not yet written");
