namespace exchanges_ws {}
