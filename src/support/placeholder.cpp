namespace lumivane {}
